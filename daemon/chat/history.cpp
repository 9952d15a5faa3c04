#include "chat/history.h"

#include "agents/agent.h"
#include "agents/opencode/opencode.h"
#include "base/files.h"

namespace orvane::chat {
namespace {

constexpr std::string_view kOpenCodePrefix = "opencode-db:";

// Claude Code files a transcript under the folder that it was started in, which it may know by its resolved name.
Path claudeTranscript(const agents::Agent& claude, const std::string& cwd, const std::string& session_id) {
  const Path as_given = claude.TranscriptPath(cwd, session_id);
  const Path resolved = claude.TranscriptPath(RealPath(cwd).value_or(cwd), session_id);
  return !Exists(resolved) && Exists(as_given) ? as_given : resolved;
}

Path historyPath(const std::string& bin, const std::string& cwd, const std::string& session_id) {
  if (bin == "agy") return HomeDir() / ".gemini/antigravity-cli/conversations" / (session_id + ".db");
  if (bin == "opencode") return std::string(kOpenCodePrefix) + session_id;
  const agents::Agent* agent = agents::ByBin(bin);
  if (!agent) return {};
  return bin == "claude" ? claudeTranscript(*agent, cwd, session_id) : agent->TranscriptPath(cwd, session_id);
}

// A crash can leave an appended file torn, or with its last writes read back as zeros while its size stays.
bool isDamaged(const std::string& history) {
  if (history.starts_with(kOpenCodePrefix)) return false;
  auto file = File::OpenRegular(history);
  if (!file) return false;
  constexpr size_t kChunk = 64 * 1024;
  char last = '\n';
  for (uint64_t offset = 0;; offset += kChunk) {
    const std::string bytes = file->ReadAt(offset, kChunk);
    if (bytes.empty()) return last != '\n';
    if (bytes.find('\0') != std::string::npos) return true;
    last = bytes.back();
  }
}

}  // namespace

std::string HistoryPath(std::string_view bin, const std::string& cwd, const std::string& session_id) {
  std::string path;
  if (ValidSessionID(session_id)) Try([&] { path = historyPath(BaseName(bin), cwd, session_id); });
  return path;
}

std::optional<SyncState> StatHistory(const std::string& history) {
  if (history.starts_with(kOpenCodePrefix)) {
    std::optional<SyncState> state;
    Try([&] {
      const std::string id(TrimPrefix(history, kOpenCodePrefix));
      state = {history, 0, UnixNs(FromUnixMs(agents::OpenCodeSessionUpdated(agents::OpenCodeDBPath(), id)))};
    });
    return state;
  }
  const auto info = Stat(history);
  if (!info || !info->is_regular()) return std::nullopt;
  return SyncState{history, static_cast<int64_t>(info->size), UnixNs(info->modified)};
}

ImportDecision NeedsImport(const Path& log_path, const std::string& history) {
  bool has_conversation = false;
  if (Try([&] { has_conversation = HasConversation(log_path); })) return {false, "chat history unreadable"};
  if (!has_conversation) return {true, "no chat history"};
  if (history.empty()) return {false, "agent history location unknown"};

  std::optional<SyncState> synced;
  Try([&] { synced = ReadSync(log_path); });
  if (!synced || synced->transcript != history) return {false, "sync state unknown"};
  const auto present = StatHistory(history);
  if (!present) return {false, "agent history not found"};
  if (present == synced) return {false, "in sync"};
  // An agent appends to its history without a sync, so a crash can empty it or cut it short. What the log holds then
  // went on nowhere else.
  if (present->size < synced->size) return {false, "agent history shorter than when last in step", true};
  bool is_damaged = true;
  Try([&] { is_damaged = isDamaged(history); });
  if (is_damaged) return {false, "agent history damaged", true};
  return {true, "agent history changed"};
}

}  // namespace orvane::chat
