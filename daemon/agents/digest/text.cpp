/*
 * Cleans what people and agents wrote and cuts it to lengths in code points. Cleaning works on
 * tagged blocks: some are dropped with their content, others are rewritten as plain text, and
 * UserText leaves the last pass to CleanText. The patterns are function-local statics, built on
 * first use, and a quick search for < or # spares most of the work on texts that have none. The
 * functions share no mutable state, so they can be called in any order.
 */
#include "agents/digest/text.h"

#include "base/path.h"
#include "base/regex.h"

namespace orvane::agents {
namespace {

// The two parts and the joining ellipsis with its two spaces make 531 + 266 + 3 = 800, so a cut
// hint stays within kHintRunes. Change the three together.
constexpr size_t kHintRunes = 800, kHintHeadRunes = 531, kHintTailRunes = 266;

// A block of any of these tags, which may carry attributes. Group 1 is the content of the first.
Regex tagBlock(std::initializer_list<std::string_view> tags) {
  Strings blocks;
  for (const std::string_view tag : tags) {
    // Attributes must begin with white space, so a tag does not match a longer name that starts
    // the same. Tags after the first get a group that does not capture, which keeps group 1 for
    // the first.
    blocks.push_back(fmt::format(R"(<{0}(?:\s[^>]*)?>({1}.*?)</{0}(?:\s[^>]*)?>)", tag, blocks.empty() ? "" : "?:"));
  }
  // (?s) lets the dot cross line breaks, and the lazy .*? ends a block at the first closing tag.
  return Regex("(?s)" + Join(blocks, "|"));
}

// These say nothing of the work unless they have arguments.
bool isBareCommand(std::string_view line) {
  return IsOneOf(line, {"/clear", "/compact", "/exit", "/quit", "/resume", "/model", "/cost", "/usage", "/status",
                        "/help", "/config", "/context", "/login", "/logout", "/permissions", "/rename", "/doctor"});
}

// Puts the command and its arguments on the first line, wherever their blocks stood, and the rest
// of the text after it. /model with the argument opus is kept as one line, while a lone /model
// leaves an empty line that the final trimming removes.
std::string spellOutCommand(std::string_view text) {
  static const Regex name_block = tagBlock({"command-name"}), arguments_block = tagBlock({"command-args"});
  const auto name = name_block.Find(text);
  if (!name) return std::string(text);
  const auto arguments = arguments_block.Find(text);
  const std::string line = Trimmed(fmt::format("{} {}", Trim(name->at(1)), arguments ? Trim(arguments->at(1)) : ""));
  return (isBareCommand(line) ? "" : line) + "\n" + arguments_block.ReplaceAll(name_block.ReplaceAll(text, ""), "");
}

// total must be the rune count of the text and no less than count, or the subtraction wraps.
std::string_view lastRunes(std::string_view text, size_t total, size_t count) {
  return text.substr(FirstRunes(text, total - count).size());
}

std::string_view withoutHeadingMarks(std::string_view line) { return TrimLeft(line, "# "); }

}  // namespace

// Invalid bytes go first, so the pattern runs over valid text. Trimming comes last, because a
// removed block can leave blanks at the ends.
std::string CleanText(std::string_view text) {
  static const Regex injected = [] {
    const char* tags = "system-reminder|environment_context|user_instructions|command-message|local-command-caveat";
    return Regex(fmt::format("(?s)<(?:{0})>.*?</(?:{0})>", tags));
  }();
  const std::string valid = RepairUtf8(text, "");
  return Contains(valid, "<") ? Trimmed(injected.ReplaceAll(valid, "")) : Trimmed(valid);
}

// Output of local commands goes together with its content, while pastes and shell input keep
// theirs under plain marks: a bash-input of ls becomes ! ls.
std::string UserText(std::string_view text) {
  static const Regex service = tagBlock({"local-command-stdout", "local-command-stderr", "local-command-caveat",
                                         "task-notification", "environment_context", "user_instructions",
                                         "system-reminder", "bash-stdout", "bash-stderr", "command-message"});
  static const Regex pasted = tagBlock({"pasted_content"}), shell_input = tagBlock({"bash-input"});
  if (!Contains(text, "<")) return CleanText(text);
  std::string plain = service.ReplaceAll(spellOutCommand(text), "");
  plain = pasted.ReplaceAll(plain,
                            [](const Regex::Match& block) { return "[pasted]\n" + Trimmed(block[1]) + "\n[/pasted]"; });
  plain = shell_input.ReplaceAll(plain, [](const Regex::Match& block) { return "! " + Trimmed(block[1]); });
  return CleanText(plain);
}

// Cuts the blocks out of the text in place and returns their contents untrimmed, in the order in
// which they stood.
Strings TakeAgentMessages(std::string& text) {
  static const Regex message = tagBlock({"agent-message"});
  Strings messages;
  if (!Contains(text, "<agent-message")) return messages;
  text = message.ReplaceAll(text, [&](const Regex::Match& block) {
    messages.emplace_back(block[1]);
    return std::string();
  });
  return messages;
}

std::string CapMiddle(std::string_view text, size_t max_runes) {
  // Code points never outnumber bytes, so a text with few enough bytes passes without being
  // counted.
  const size_t total = text.size() <= max_runes ? 0 : RuneCount(text);
  if (total <= max_runes) return std::string(text);
  // For 10 runes and a limit of 6, the head is 4, the tail 2 and the note reports 4 omitted. The
  // note itself comes on top of max_runes.
  const size_t head = max_runes * 2 / 3, tail = max_runes / 3;
  return fmt::format("{}\n[… {} chars omitted …]\n{}", Trim(FirstRunes(text, head)), total - head - tail,
                     Trim(lastRunes(text, total, tail)));
}

std::string CapHint(std::string_view text) {
  const size_t total = RuneCount(text);
  if (total <= kHintRunes) return std::string(text);
  return fmt::format("{} … {}", Trim(FirstRunes(text, kHintHeadRunes)), Trim(lastRunes(text, total, kHintTailRunes)));
}

std::string CapRunes(std::string_view text, size_t max_runes) {
  const std::string_view kept = FirstRunes(text, max_runes);
  // Equal sizes in bytes mean that nothing was cut. The ellipsis is not counted in max_runes.
  return kept.size() == text.size() ? std::string(text) : Trimmed(kept) + "…";
}

std::string FirstLine(std::string_view text) {
  for (const std::string_view line : Split(text, "\n")) {
    if (const std::string_view words = Trim(withoutHeadingMarks(line)); !words.empty()) return std::string(words);
  }
  return "";
}

std::string FirstLines(std::string_view text, size_t count, size_t max_runes_each) {
  Strings lines;
  for (const std::string_view line : Split(text, "\n")) {
    if (IsBlank(line)) continue;
    // Reached only when one more line with content exists, so this ellipsis means that lines were
    // left out.
    if (lines.size() == count) return Join(lines, "\n") + " …";
    lines.push_back(CapRunes(withoutHeadingMarks(TrimRight(line, " \t")), max_runes_each));
  }
  return Join(lines, "\n");
}

std::string DemoteHeadings(std::string_view text) {
  constexpr size_t kDeepestHeading = 6;
  if (!Contains(text, "#")) return std::string(text);
  Strings lines;
  bool fenced = false;
  for (const std::string_view line : Split(text, "\n")) {
    const std::string_view trimmed = Trim(line), title = TrimLeft(trimmed, "#");
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) fenced = !fenced;
    // A heading has 1 to 6 marks and then a space. A line without marks cannot pass, since
    // trimming took its leading blanks. Within a fence, a line with # belongs to the quoted code
    // and stays as it is.
    const bool heading = !fenced && title.starts_with(' ') && trimmed.size() - title.size() <= kDeepestHeading;
    lines.push_back(heading ? fmt::format("**{}**", Trim(title)) : std::string(line));
  }
  return Join(lines, "\n");
}

std::string RelTo(const std::string& cwd, const std::string& path) {
  if (cwd.empty() || !path.starts_with('/')) return path;
  const auto relative = RelativePath(cwd, path);
  // A result that climbs out of cwd is given up for the full path: from /w, /w/a.c becomes a.c but
  // /x stays /x.
  return relative && !relative->native().starts_with("..") ? relative->native() : path;
}

}  // namespace orvane::agents
