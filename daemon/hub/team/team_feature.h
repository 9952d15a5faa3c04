// The team of employees as a feature of the hub. Thread-safe; owned by the daemon, and it outlives the server.
#pragma once

#include "hub/team/team_bridge.h"
#include "hub/team/team_host.h"
#include "session/upgrade/coordinator.h"
#include "team/service.h"

namespace orvane::hub {

class TeamFeature final : public Feature {
 public:
  // Opens the store and joins the hub, or throws and leaves it as it was. `vms` is null while VMs are off.
  TeamFeature(Core& core, node::Local& local, TeamVms* vms);

  team::Service& service() { return service_; }

  // Lets go of the store for the new image.
  session::UpgradeParticipant Upgrades();

  Strings Capabilities() override { return {"team", "team.vm", "team.memory_tidy", "team.mcp"}; }

  // What employees did on a VM is saved before it stops; and its requests are no longer polled once it has.
  void MachineStopping(const Context& ctx, const std::string& node_id) override {
    service_.SyncNodeBeforeStop(ctx, node_id);
  }
  void MachineStopped(const std::string&) override { bridge_.Wake(); }
  void WindowsChanged(const std::string&) override { bridge_.Wake(); }

  // Until `ctx` ends.
  void RunBridge(const Context& ctx) { bridge_.Run(ctx); }

 private:
  // One message at a time for each employee, with what the agent has not been told yet in front of it.
  api::SendChatMessageResponse sendEmployeeChatMessage(const Context& ctx, const Route& route,
                                                       api::SendChatMessageRequest request);

  TeamHost host_;
  team::Service service_;
  TeamBridge bridge_;
};

}  // namespace orvane::hub
