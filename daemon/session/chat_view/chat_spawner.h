// Starts a `chat-supervise` process for a window in chat view, and finds those that outlived an earlier daemon.
// Thread-safe.
#pragma once

#include "session/chat_view/chat_remote.h"
#include "session/window_env.h"

namespace orvane::session {

inline constexpr Sentinel ErrChatUnsupported{"session: agent has no chat view"};

struct ChatSpec {
  std::string workspace_id, chat_name;
  std::string cwd;  // empty: the home folder
  Strings argv;
  std::string resume_id;  // the agent's conversation to continue
  EmployeeSpawn employee;
};

inline bool HasChatView(const Strings& argv) { return !argv.empty() && chat::Supported(argv[0]); }

// Gives the window its id. The caller holds the spawn gate and adds the window to the table.
std::shared_ptr<ChatRemote> SpawnChat(const Path& data_dir, const WindowEnv& env, const ChatSpec& spec,
                                      const chat::Config& settings, std::string_view route = "");

// Removes the directories of the chats whose supervisor is gone.
Windows ReattachChats(const Path& data_dir);

}  // namespace orvane::session
