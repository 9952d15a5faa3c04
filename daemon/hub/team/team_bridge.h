// The hub's end of the team requests that agents on VM nodes write as files: one worker for each VM whose windows may
// ask, which long-polls its node, carries out what it gets for the window that asked, and hands the answers back with
// its next poll. Thread-safe; owned by the team feature.
#pragma once

#include "hub/core.h"
#include "hub/team/team_vms.h"
#include "team/service.h"

namespace orvane::hub {

inline constexpr Duration kTeamBridgeReconcile = 2s, kTeamBridgeRetry = 500ms;
inline constexpr uint32_t kTeamBridgeWaitMs = 5000;

class TeamBridge {
 public:
  // `vms` is null while VMs are off.
  TeamBridge(Core& core, team::Service& service, TeamVms* vms)
      : core_(core), service_(service), vms_(vms), watching_(core.nodes.WatchMembers(wake_)) {}

  // Until `ctx` ends, and then until every worker has. It looks again every two seconds while there is a remote node;
  // without one, only when woken or when a node joins or leaves the table, as a new VM's does.
  void Run(const Context& ctx);
  // Brings the set of workers up to date now, as when a VM's windows changed.
  void Wake() { wake_.Notify(); }

  // Each is carried out only for a window of the node that offered it.
  api::TeamHistoryResponse ExecHistory(const Context& ctx, const std::string& node_id,
                                       const api::TeamHistoryRequest& request);
  api::TeamManageResponse ExecManage(const Context& ctx, const std::string& node_id,
                                     const api::TeamManageRequest& request);

 private:
  std::map<std::string, std::shared_ptr<node::Client>> activeNodes(const Context& ctx);
  bool hasBridgedWindow(const std::string& node_id) const;
  bool windowOf(const Context& ctx, const std::string& node_id, const std::string& window_id);
  void poll(const Context& ctx, const std::string& node_id, node::Client& client);

  Core& core_;
  team::Service& service_;
  TeamVms* const vms_;
  Wakeup wake_;
  Permit watching_;
};

}  // namespace orvane::hub
