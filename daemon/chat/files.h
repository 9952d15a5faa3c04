// Where a chat's files lie, and the small files beside its log. Only the window's supervisor writes them, each by a
// rename, so any thread or process may read them.
//
//   chats/<agent>/<session>.jsonl            the log
//   chats/<agent>/<session>.<window>.jsonl   a window's own log, when another window holds that one
//   chats/<agent>/<session>.jsonl.link       names another log in the folder to use instead
//   chats/<agent>/<session>.jsonl.sync       the state of the agent's own history that the log matches
//   chats/<agent>/<session>.jsonl.<t>.bak    an earlier log, set aside for an import
//   sessions/<window>/                       chatmeta.json, ctl.sock and agent.stderr.log
#pragma once

#include <sys/types.h>

#include "agents/agent.h"
#include "base/json.h"

namespace orvane::chat {

// Whether an agent's session id is safe as a file name.
inline bool ValidSessionID(std::string_view id) { return IsIdentifier(id); }

// `bin` is the agent's command or its path. Empty when that or the id is not a safe name.
Path LogPath(const Path& data_dir, std::string_view bin, std::string_view agent_session_id);

// The log to use for that conversation: LogPath, or where a sound link there leads.
Path ResolveLogPath(const Path& data_dir, std::string_view bin, std::string_view agent_session_id);

Path ForkedLogPath(const Path& log_path, std::string_view window_id);
inline Path LinkPath(const Path& log_path) { return log_path.native() + ".link"; }
inline Path SyncPath(const Path& log_path) { return log_path.native() + ".sync"; }

inline Path MetaPath(const Path& window_dir) { return window_dir / "chatmeta.json"; }
inline Path SocketPath(const Path& window_dir) { return window_dir / "ctl.sock"; }
inline Path StderrPath(const Path& window_dir) { return window_dir / "agent.stderr.log"; }

void WriteLogLink(const Path& log_path, const Path& target);

// How the daemon finds a supervisor. It is first written when the socket already listens.
struct Meta {
  std::string id, workspace_id, chat_name;
  std::string bin;  // the agent's command name
  Strings argv;     // the window's command line; only recorded
  Path cwd;
  int32_t window_type = 0;
  std::string agent_session_id;
  Path log_path, socket;
  pid_t pid = 0;  // the supervisor's own
  Time created_at;
  std::string cache_proxy_url, employee_id;
  std::optional<agents::UsageStart> usage_start;

  void Fields(json::Fields& field);
};

// Nothing when there is no such file. Throws "chat: <path>: ..." when it is damaged.
std::optional<Meta> ReadMeta(const Path& window_dir);
void WriteMeta(const Path& window_dir, const Meta& meta);

// The state of an agent's own history at one moment.
struct SyncState {
  std::string transcript;  // a path, or "opencode-db:<session>"
  int64_t size = 0, mtime_ns = 0;

  void Fields(json::Fields& field);
  bool operator==(const SyncState&) const = default;
};

// Nothing when there is no such file. Throws "chat: <path>: ..." when it is damaged.
std::optional<SyncState> ReadSync(const Path& log_path);
void WriteSync(const Path& log_path, const SyncState& state);

// Whether the log holds a message or a tool call, not just notices. A missing one does not.
bool HasConversation(const Path& log_path);

// A free name for the log's next backup.
Path BackupPath(const Path& log_path, Time now);

// Deletes all but the log's three newest backups.
void PruneBackups(const Path& log_path);

}  // namespace orvane::chat
