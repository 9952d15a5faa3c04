/*
 * Turns a conversation into Markdown in two steps: each exchange is first rendered at a detail set
 * by its age, then the oldest are rendered again, ever briefer, until the whole fits the budget.
 * The detail and text of an exchange travel together in a list of sections that runs parallel to
 * the exchanges, oldest first. The header states how many sections ended at each detail, so it is
 * measured before the fitting and written anew after it.
 */
#include "agents/digest/render.h"

#include "agents/digest/exchange.h"
#include "agents/digest/text.h"
#include "base/io.h"

namespace orvane::agents {
namespace {

// Counted from the newest: of 100 exchanges, 81 to 100 start in full, 41 to 80 shortened and 1 to
// 40 on one line.
constexpr size_t kFullExchanges = 20, kShortenedExchanges = 40;
constexpr size_t kMaxListedFiles = 60;
constexpr size_t kReservedRunes = 184;  // for the note on what is omitted, and for the header's counts to grow

using enum Detail;

struct Section {
  Detail detail;
  std::string text;
};
using Sections = std::vector<Section>;

size_t countAt(const Sections& sections, Detail detail) {
  return std::ranges::count(sections, detail, &Section::detail);
}

// Whole kilobytes are rounded down, so 2047 bytes read 1 KB.
std::string humanBytes(uint64_t bytes) {
  if (bytes < KiB) return fmt::format("{} B", bytes);
  if (bytes < MiB) return fmt::format("{} KB", bytes / KiB);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / MiB);
}

// With 61 files it lists 60 names and a line for 1 more.
std::string fileList(const Strings& files) {
  if (files.empty()) return "";
  std::string text =
      "- Files changed by the agent (from edit/write tool calls; check `git status` for the real state):\n";
  for (size_t i = 0; i < std::min(files.size(), kMaxListedFiles); ++i) text += "  - " + files[i] + "\n";
  if (files.size() > kMaxListedFiles) text += fmt::format("  - … and {} more\n", files.size() - kMaxListedFiles);
  return text;
}

std::string header(const Conversation& conversation, const DigestSubject& subject, const Sections& sections) {
  std::string text =
      "# Handoff digest: " + FirstNonEmpty({CollapseSpaces(subject.title), "agent conversation"}) + "\n\n";
  const auto fact = [&](std::string_view name, std::string_view value) {
    if (!value.empty()) text += fmt::format("- {}: {}\n", name, value);
  };
  fact("Agent", subject.agent);
  fact("Working directory", FirstNonEmpty({subject.cwd, conversation.cwd}));
  fact("Git branch (as recorded by the agent)", conversation.branch);
  if (!subject.transcript.empty()) {
    fact("Raw transcript, for details only",
         fmt::format("{} ({})", subject.transcript, humanBytes(subject.transcript_bytes)));
  }
  text += fmt::format(
      "- Built by Orvane at {}, mechanically (no LLM): {} exchanges — {} in full, {} shortened, {} as one line, {} "
      "omitted.\n",
      FormatRfc3339(subject.built_at), sections.size(), countAt(sections, kFull), countAt(sections, kShortened),
      countAt(sections, kOneLine), countAt(sections, kOmitted));
  text += fileList(conversation.files());
  text +=
      "\nTool outputs, reasoning and text injected by the agent harness are left out. Lines starting with → are tool "
      "calls (name and a short argument), not their results.\n\n";
  if (!conversation.summary().empty()) {
    text += "## Earlier history (agent's own summary)\n\n" + DemoteHeadings(conversation.summary()) + "\n\n";
  }
  return text + "## Conversation (oldest first)\n\n";
}

Sections renderByAge(const std::vector<Exchange>& exchanges) {
  Sections sections;
  for (const Exchange& exchange : exchanges) {
    // Numbers start from 1, so the newest has age 0 and the subtraction cannot wrap.
    const size_t age = exchanges.size() - exchange.number;
    const Detail detail = age < kFullExchanges                         ? kFull
                          : age < kFullExchanges + kShortenedExchanges ? kShortened
                                                                       : kOneLine;
    sections.push_back({detail, exchange.Render(detail)});
  }
  return sections;
}

// Lowers one section step by step and goes on to the next only once it is omitted, so the omitted
// ones form an unbroken run from the first. sections[i] must come from exchanges[i]. If the fixed
// part alone exceeds the budget, every exchange ends up omitted.
void fitBudget(const std::vector<Exchange>& exchanges, Sections& sections, size_t fixed_runes, size_t budget_runes) {
  size_t total = fixed_runes;
  for (const Section& section : sections) total += RuneCount(section.text);
  for (size_t i = 0; i < sections.size(); ++i) {
    for (auto& [detail, text] = sections[i]; total > budget_runes && detail != kOmitted;) {
      total -= RuneCount(text);
      // Relies on the enumerators of Detail running from the longest form to kOmitted.
      detail = static_cast<Detail>(static_cast<int>(detail) + 1);
      text = exchanges[i].Render(detail);
      total += RuneCount(text);
    }
  }
}

std::string body(const Sections& sections) {
  if (sections.empty()) return "_No messages yet._\n";
  std::string text;
  // The count can serve as the end of the range only because fitBudget omits from the oldest on
  // without gaps.
  if (const size_t omitted = countAt(sections, kOmitted)) {
    text = fmt::format(
        "_Exchanges 1–{} are omitted to fit the budget; look them up in the raw transcript if needed._\n\n", omitted);
  }
  bool in_list = false;
  for (const Section& section : sections) {
    // One-line entries follow each other without blank lines, so the first fuller section after
    // them needs one before its heading.
    if (in_list && section.detail < kOneLine) text += '\n';
    in_list = section.detail == kOneLine;
    text += section.text;
  }
  return text;
}

}  // namespace

std::string RenderDigest(const Conversation& conversation, const DigestSubject& subject, size_t budget_runes) {
  // The exchanges point into these turns, so the vector must stay alive and unchanged until the
  // last Render.
  const std::vector<Turn> turns = conversation.Snapshot();
  const std::vector<Exchange> exchanges = ExchangesOf(turns);
  Sections sections = renderByAge(exchanges);
  // This header still has the counts from before the fitting. The reserve pays for what comes
  // later: longer counts, the note on omissions and the blank line after the list.
  fitBudget(exchanges, sections, RuneCount(header(conversation, subject, sections)) + kReservedRunes, budget_runes);
  return header(conversation, subject, sections) + body(sections);
}

}  // namespace orvane::agents
