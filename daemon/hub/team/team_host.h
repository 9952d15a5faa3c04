// The daemon as the team sees it. A window is looked for in this daemon's own manager first, and only then on other
// nodes. It keeps no state. Thread-safe; owned by the team feature.
#pragma once

#include "hub/team/remote_windows.h"
#include "node/local.h"

namespace orvane::hub {

class TeamHost final : public team::Host {
 public:
  TeamHost(Core& core, node::Local& local, TeamVms* vms) : core_(core), local_(local), remote_(core, vms) {}

  bool AgentSupportsChat(const std::string& agent) override;
  std::optional<team::WorkspaceInfo> Workspace(const Context& ctx, const std::string& id) override;
  std::optional<team::LiveSession> GetSession(const std::string& id) override;
  std::vector<team::LiveSession> ListEmployeeSessions() override;
  team::LiveSession CreateEmployeeChat(const Context& ctx, const team::CreateEmployeeChatInput& input) override;
  Permit KeepNodeAwake(const Context& ctx, const std::string& node_id) override { return remote_.Wake(ctx, node_id); }
  void KillSession(const Context& ctx, const std::string& id) override;
  void WaitSessionExit(const Context& ctx, const std::string& id) override;
  void AttachChat(const Context& ctx, const std::string& id, int64_t from, const team::SendChatEvent& send) override;
  api::ReadChatLogResponse ReadChatLog(const Context& ctx, const std::string& node_id,
                                       const api::ReadChatLogRequest& request) override;
  api::SyncEmployeeMemoryResponse SyncEmployeeMemory(const Context& ctx, const std::string& node_id,
                                                     const api::SyncEmployeeMemoryRequest& request) override;
  std::vector<api::AgentLimits> AgentLimits(const Context& ctx) override;
  session::HeadlessProc HeadlessProc(const std::string& run_name, const Strings& argv) override;
  void Emit(const api::EmployeeChangedEvent& event) override { core_.events.PublishEmployee(event); }
  void Count(std::string_view event) override { log::Info("team.metric", "event", event); }

  // Where an employee's Space is stored, before the team is served.
  using SpaceOfEmployee = std::function<std::optional<std::string>(const std::string& employee_id)>;
  void KnowEmployeesBy(SpaceOfEmployee space_of) { space_of_employee_ = std::move(space_of); }

 private:
  session::SessPtr localWindow(const std::string& id) const { return local_.manager.windows().Get(id); }
  team::LiveSession describe(const session::Sess& window) const;
  team::LiveSession believed(team::LiveSession window);

  Core& core_;
  node::Local& local_;
  RemoteWindows remote_;
  SpaceOfEmployee space_of_employee_;
};

}  // namespace orvane::hub
