#include "agents/transcript/titles.h"

#include "agents/claude/claude.h"
#include "agents/transcript/content.h"

namespace orvane::agents {
namespace {

// Of a large transcript only the two ends are read at first, and from then on what is appended.
constexpr size_t kHeadBytes = 256 * KiB, kTailBytes = 256 * KiB;

struct TitleLine {
  std::string type, custom, ai, summary;
  Content content;

  void Fields(json::Fields& field) {
    field("type", type);
    field("customTitle", custom);
    field("aiTitle", ai);
    field("summary", summary);
    Within(field, "message", [&](json::Fields& field) { field("content", content); });
  }
};

struct Titles {
  std::string custom, ai, summary, first_prompt;
  std::string cwd;
  std::optional<uint64_t> scanned;  // up to where

  std::string title() const { return FirstNonEmpty({custom, ai, summary, first_prompt}); }
};

void applyMeta(std::string_view text, Titles& titles) {
  if (!MentionsAny(text, {R"("type":"custom-title")", R"("type":"ai-title")", R"("type":"summary")"})) return;
  const auto line = json::TryDecode<TitleLine>(text);
  if (!line) return;
  if (line->type == "custom-title" && !line->custom.empty()) titles.custom = TruncateTitle(line->custom);
  if (line->type == "ai-title" && !line->ai.empty()) titles.ai = TruncateTitle(line->ai);
  if (line->type == "summary" && !line->summary.empty()) titles.summary = TruncateTitle(line->summary);
}

std::string firstPrompt(std::string_view head) {
  for (const std::string_view text : Split(head, "\n")) {
    if (!Mentions(text, R"("type":"user")")) continue;
    const auto line = json::TryDecode<TitleLine>(text);
    if (!line || line->type != "user" || !line->content.is_plain) continue;
    const std::string prompt = line->content.TextBlocks();
    if (!IsBlank(prompt) && !Injected(prompt)) return TruncateTitle(prompt);
  }
  return "";
}

void refreshTitles(File& file, uint64_t size, Titles& titles) {
  // A conversation is often looked at before its first prompt is written, so the head is read until it has told both.
  if (titles.scanned.value_or(0) < kHeadBytes && (titles.cwd.empty() || titles.first_prompt.empty())) {
    const std::string head = file.ReadAt(0, std::min<uint64_t>(size, kHeadBytes));
    titles.cwd = FindCwd(head).value_or("");
    titles.first_prompt = firstPrompt(head);
  }
  const LineVisitor apply = [&](std::string_view line) { applyMeta(line, titles); };
  if (!titles.scanned) {
    titles.scanned = ScanLines(file, 0, apply, std::min<uint64_t>(size, kHeadBytes));
    // This lands inside a line, whose rest does not decode.
    if (size > *titles.scanned + kTailBytes) titles.scanned = size - kTailBytes;
  }
  titles.scanned = ScanLines(file, *titles.scanned, apply, size);
}

std::optional<Titles> titlesOf(const Path& transcript) {
  static FileCache<Titles> cache(refreshTitles);
  return cache.Get(transcript);
}

}  // namespace

std::string ClaudeAgent::SessionTitle(const std::string& cwd, const std::string& session_id) const {
  Path transcript;
  Try([&] { transcript = TranscriptPath(cwd, session_id); });
  return titlesOf(transcript).value_or(Titles()).title();
}

std::vector<SessionInfo> ClaudeAgent::ListSessions() const {
  std::vector<SessionInfo> sessions;
  for (const HistoryFile& file : HistoryFiles()) {
    const auto titles = titlesOf(file.path);
    if (titles && !titles->cwd.empty()) sessions.push_back(file.Session(file.stem(), titles->cwd, titles->title()));
  }
  return sessions;
}

}  // namespace orvane::agents
