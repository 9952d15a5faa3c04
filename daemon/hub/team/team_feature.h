// The team of employees as a feature of the hub. Thread-safe; owned by the daemon, and it outlives the server.
#pragma once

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

 private:
  // One message at a time for each employee, with what the agent has not been told yet in front of it.
  api::SendChatMessageResponse sendEmployeeChatMessage(const Context& ctx, const Route& route,
                                                       api::SendChatMessageRequest request);

  TeamHost host_;
  team::Service service_;
};

}  // namespace orvane::hub
