// Employees' windows on other nodes. They are created only in VMs; a window on a server is reached only when the routes
// already name its node. A node that is slow or unreachable is marked down. Thread-safe; owned by the team's host.
#pragma once

#include "hub/core.h"
#include "hub/team/team_vms.h"
#include "team/host.h"

namespace orvane::hub {

class RemoteWindows {
 public:
  // `vms` is null while VMs are off.
  RemoteWindows(Core& core, TeamVms* vms) : core_(core), vms_(vms) {}

  std::optional<TeamVms::Vm> FindVm(const std::string& workspace_id, const std::string& node_id = "") const;

  // Whether the routes place the window on another node.
  bool Owns(const std::string& window_id) const;

  std::optional<team::LiveSession> Get(const std::string& id);
  std::vector<team::LiveSession> ListOfEmployees();
  team::LiveSession Create(const Context& ctx, const team::CreateEmployeeChatInput& input);
  // Of a VM's node: its VM runs while the permit lives.
  Permit Wake(const Context& ctx, const std::string& node_id);
  void Kill(const Context& ctx, const std::string& id);
  void WaitExit(const Context& ctx, const std::string& id);
  void AttachChat(const Context& ctx, const std::string& id, int64_t from, const team::SendChatEvent& send);

  // A node's own answer or error. Throws team::ErrNodeDown for one that is unknown or marked down.
  template <class Method, class Request>
  auto Ask(const Context& ctx, const std::string& node_id, Method method, const Request& request) {
    const auto client = reachable(node_id);
    if (!client) throw Error(team::ErrNodeDown);
    return watching(ctx, node_id, [&] { return ((*client).*method)(ctx, request); });
  }

 private:
  template <class Call>
  auto watching(const Context& caller, const std::string& node_id, Call call) try {
    return call();
  } catch (const Error& error) {
    if (!caller.Done()) core_.nodes.NoteFailure(node_id, error);
    throw;
  }

  std::shared_ptr<node::Client> reachable(const std::string& node_id) const;
  std::vector<TeamVms::Vm> vms() const;
  Sessions list(const Context& ctx, const std::string& node_id);
  void ensureEmployeeChatCapability(const Context& ctx, node::Client& client, const TeamVms::Vm& vm);

  Core& core_;
  TeamVms* const vms_;
};

}  // namespace orvane::hub
