// The window manager: the one owner of a daemon's windows and Spaces. It is a front over parts that each have their own
// state and lock; what concerns one part is asked of that part. Thread-safe.
#pragma once

#include <set>

#include "session/chat_view/chat_spawner.h"
#include "session/input_gates.h"
#include "session/limits/store.h"
#include "session/metering.h"
#include "session/search.h"
#include "session/spaces/spaces.h"
#include "session/tracking/agent_sessions.h"
#include "session/tracking/window_usage.h"
#include "session/upgrade/windows.h"

namespace orvane::session {

struct ManagerOptions {
  std::string version;
  std::string team_bridge;                // how windows' tools reach the team: "file" on a node, else the API
  bool browser_bridge = false;            // whether windows get the browser shims
  std::optional<HandoffState> inherited;  // from the image before a live upgrade
  Clock* clock = &Clock::Real();
};

class Manager {
 public:
  // Takes up the windows that outlived the previous daemon or image. What fails is logged and left off.
  explicit Manager(const Path& data_dir, const ManagerOptions& options = {});
  ~Manager() { windows_.Stop(); }

  const Path& DataDir() const { return data_dir_; }
  WindowTable& windows() { return windows_; }
  InputGates& input() { return input_; }
  Registry& registry() { return registry_; }
  Spaces& spaces() { return spaces_; }
  Notes& notes() { return notes_; }
  LimitsStore& limits() { return limits_; }
  const WindowUsage& usage() const { return usage_; }
  const WindowEnv& env() const { return env_; }
  session::Metering& metering() { return metering_; }

  // A terminal or agent window; its id is chosen here. Throws ErrWorkspaceNotFound or ErrHandoffInProgress.
  SessPtr Create(WindowSpec spec);

  // A window in chat view, with the employee's settings or else those saved under its name. Throws as Create does, or
  // ErrChatUnsupported.
  std::shared_ptr<ChatRemote> CreateChat(ChatSpec spec);

  // The later of the window's last output and its last input.
  Time LastActivity(const Sess& window) const;

  // Throws ErrSessionNotFound or ErrInvalidSearch.
  SearchResult SearchScrollback(const Context& ctx, const std::string& id, const SearchOpts& opts) const;

  // The root process of each running window of a Space, or of all for an empty id.
  std::map<std::string, pid_t> SessionRoots(std::string_view workspace_id) const;

  // Stops creation, output and input for a live upgrade, until `thaw` is destroyed.
  HandoffState FreezeForHandoff(const Context& ctx, Thaw& thaw);

  // Before an exec, and at the end of the shutdown. ReopenStores follows an exec that failed.
  void CloseStores(const Context& ctx);
  void ReopenStores() { metering_.OpenStores(); }

  // Saves the Spaces, lets go of supervised windows and ends the others. Goes through every step even when it throws.
  void Shutdown(const Context& ctx);

 private:
  chat::Config savedChatSettings(const ChatSpec& spec);
  void adoptHandoff(const HandoffState& state);
  void cutTornTails();
  std::set<std::string> listed() const;  // the ids of the windows listed now

  const Path data_dir_;
  Registry registry_;
  Profiles profiles_;
  Notes notes_;
  WindowEnv env_;
  Spawner spawner_;
  InputGates input_;
  WindowTable windows_;
  Spaces spaces_;
  LimitsStore limits_;
  Conversations conversations_;
  AgentSessions agent_sessions_;
  AnswerOwners answer_owners_;
  session::Metering metering_;
  WindowUsage usage_;
  CommandTracking commands_;
  LifecycleRecorder lifecycle_;
  Permit shut_down_;  // keeps the spawn gate closed
};

}  // namespace orvane::session
