/*
 * Answers questions about agy's conversations from the files in its state directory. A JSON map
 * from working directory to last conversation serves both ResolveSessionID and ListSessions, while
 * a log of typed prompts serves HistoryFiles and ReadHistory. TranscriptPath checks the id and
 * leaves the rest to ExportAgyConversation. The files are read anew on each call.
 */
#include "agents/antigravity/antigravity.h"

#include "agents/antigravity/export.h"
#include "agents/transcript/lines.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/regex.h"

namespace orvane::agents {
namespace {

Path stateDir() { return HomeDir() / ".gemini/antigravity-cli"; }
Path lastConversationsPath() { return stateDir() / "cache/last_conversations.json"; }

// From working directory to the conversation last used there.
std::map<std::string, std::string> lastConversations(const Path& path) {
  using Map = std::map<std::string, std::string>;
  // A missing file reads as empty text, which is no valid JSON, so it ends in the same empty map
  // as a malformed file.
  return json::TryDecode<Map>(TryReadFile(path).value_or("")).value_or(Map());
}

// history.jsonl holds what the user typed, in all conversations.
struct PromptLine {
  std::string display, workspace, conversation_id;
  int64_t timestamp_ms = 0;

  void Fields(json::Fields& field) {
    field("display", display);
    field("timestamp", timestamp_ms);
    field("workspace", workspace);
    field("conversationId", conversation_id);
  }
};

}  // namespace

AntigravityAgent::AntigravityAgent()
    : HeadlessAgent({.bin = "agy",
                     .label = "Antigravity",
                     .vendor = "Google Gemini",
                     .install_script = "https://antigravity.google/cli/install.sh",
                     .resume_flag = "--conversation",
                     .derived_transcript = true}) {}

std::string AntigravityAgent::ResolveSessionID(const std::string& cwd, int) const {
  // The directory must match the recorded key exactly: with `/a` on record, `/a/` finds nothing.
  return ValueOr(lastConversations(lastConversationsPath()), cwd);
}

Path AntigravityAgent::TranscriptPath(const std::string&, const std::string& session_id) const {
  // The id becomes part of a file name. Without dots and slashes in the pattern, an id such as
  // `../../x` cannot lead out of the conversations folder.
  static const Regex well_formed("^[0-9A-Za-z-]{8,64}$");
  const Path state = OrNowhere(stateDir);
  if (state.empty() || !well_formed.Matches(session_id)) return {};
  return ExportAgyConversation(state / "conversations" / (session_id + ".db"), Now());
}

std::vector<SessionInfo> AntigravityAgent::ListSessions() const {
  const auto file = HistoryFile::At(OrNowhere(lastConversationsPath));
  if (!file) return {};
  std::vector<SessionInfo> sessions;
  // The map holds no times, so the sessions share the modification time of the file itself.
  for (const auto& [cwd, id] : lastConversations(file->path)) {
    if (!id.empty()) sessions.push_back({id, cwd, file->modified});
  }
  return sessions;
}

std::vector<HistoryFile> AntigravityAgent::HistoryFiles() const {
  const auto file = HistoryFile::At(OrNowhere([] { return stateDir() / "history.jsonl"; }));
  if (!file) return {};
  return WithoutEmpty({*file});
}

uint64_t AntigravityAgent::ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const {
  // The result is the offset from which a later call goes on, so an unfinished last line is left
  // for that call.
  return ScanLines(path, offset, [&](std::string_view text) {
    const auto line = json::TryDecode<PromptLine>(text);
    if (!line || line->conversation_id.empty()) return;
    const std::string prompt = Trimmed(line->display);
    // These are commands to the program, not messages to the model. The text is trimmed before, so
    // ` exit ` is dropped, while `exit now` stays.
    if (prompt.starts_with('/') || IsOneOf(prompt, {"exit", "quit"})) return;
    EmitText(emit, {line->conversation_id, line->workspace, HistoryMessage::Role::kUser, prompt,
                    FromUnixMs(line->timestamp_ms)});
  });
}

}  // namespace orvane::agents
