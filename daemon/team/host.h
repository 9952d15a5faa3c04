// All that the team knows of the daemon: windows, Spaces, nodes and agent programs. The hub implements it. Called on
// many threads at once.
#pragma once

#include "api/api.h"
#include "korvel/v0/session.pb.h"
#include "korvel/v0/stats.pb.h"
#include "korvel/v0/team.pb.h"
#include "session/window_env.h"

namespace orvane::team {

// A VM that sleeps or is gone. Expected, so never logged.
inline constexpr Sentinel ErrNodeDown{"node is not responding"};

struct LiveSession {
  std::string id, workspace_id, node_id;
  std::string employee_id;   // empty for an ordinary window
  std::string window_agent;  // the command name of an agent window
  std::string agent_session_id, checkpoint;
  bool running = false;
};

struct WorkspaceInfo {
  std::string root_dir, node_id;
  bool is_vm = false;
};

struct CreateEmployeeChatInput {
  std::string workspace_id, node_id, chat_name;
  Strings argv;
  std::string cwd;
  std::string resume_id;            // the agent's session to go on with
  Path prompt_file, preamble_file;  // on this machine
  api::EmployeeSpawn employee;      // carries those files' texts and the memory only to another machine
};

using SendChatEvent = std::function<void(const api::ChatEvent&)>;

class Host {
 public:
  virtual ~Host() = default;

  virtual bool AgentSupportsChat(const std::string& agent) = 0;

  // Nothing when no node knows the Space.
  virtual std::optional<WorkspaceInfo> Workspace(const Context& ctx, const std::string& id) = 0;

  // These leave out what a node that does not answer would have added.
  virtual std::optional<LiveSession> GetSession(const std::string& id) = 0;
  virtual std::vector<LiveSession> ListEmployeeSessions() = 0;

  virtual LiveSession CreateEmployeeChat(const Context& ctx, const CreateEmployeeChatInput& input) = 0;
  // Starts the machine of a node that sleeps, and keeps it awake while the permit lives; nothing for other nodes.
  virtual Permit KeepNodeAwake(const Context& ctx, const std::string& node_id) = 0;

  // An unknown window is no error to either. The wait ends with the window or with `ctx`.
  virtual void KillSession(const Context& ctx, const std::string& id) = 0;
  virtual void WaitSessionExit(const Context& ctx, const std::string& id) = 0;

  // A window's events from an offset of its log, until the window or `ctx` ends.
  virtual void AttachChat(const Context& ctx, const std::string& id, int64_t from, const SendChatEvent& send) = 0;

  // For remote nodes only. These throw ErrNodeDown.
  virtual api::ReadChatLogResponse ReadChatLog(const Context& ctx, const std::string& node_id,
                                               const api::ReadChatLogRequest& request) = 0;
  virtual api::SyncEmployeeMemoryResponse SyncEmployeeMemory(const Context& ctx, const std::string& node_id,
                                                             const api::SyncEmployeeMemoryRequest& request) = 0;

  // Of this machine's agents, which run every tidy-up. The limits are empty when they cannot be had.
  virtual std::vector<api::AgentLimits> AgentLimits(const Context& ctx) = 0;
  virtual session::HeadlessProc HeadlessProc(const std::string& run_name, const Strings& argv) = 0;

  // To the clients, and to the usage figures.
  virtual void Emit(const api::EmployeeChangedEvent& event) = 0;
  virtual void Count(std::string_view event) = 0;
};

}  // namespace orvane::team
