// The agent's own history of a conversation, and whether a chat log still matches it. Thread-safe.
#pragma once

#include "chat/files.h"

namespace orvane::chat {

// Where the agent keeps that conversation: a path that need not exist, "opencode-db:<id>", or "" when not known.
std::string HistoryPath(std::string_view bin, const std::string& cwd, const std::string& session_id);

// The present state of what HistoryPath named. Nothing when it cannot be looked at.
std::optional<SyncState> StatHistory(const std::string& history);

struct ImportDecision {
  bool import = false;  // the log must be rebuilt from the agent's history
  std::string_view reason;
  bool keeps_more = false;  // the log holds what the agent's history lost, which the chat must be told
};

// A history that is shorter than when the log was last in step with it, torn, or holds zeros lost its end to a crash:
// it went on nowhere else, and replaces nothing.
ImportDecision NeedsImport(const Path& log_path, const std::string& history);

}  // namespace orvane::chat
