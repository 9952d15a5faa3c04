// Automations as a feature of the hub: their service, its events on the bus, and the exchange with the agents' windows
// on every node. Owned by the daemon. Thread-safe.
#pragma once

#include "automations/service.h"
#include "hub/automations/automation_host.h"

namespace orvane::hub {

class Automations : public Feature {
 public:
  // Throws when the store cannot be opened.
  Automations(Core& core, const Path& data_dir);

  automations::Service& service() { return service_; }

  // The exchange: at once, and every few seconds until `ctx` ends.
  void RunAgentSync(const Context& ctx);

  // After a live upgrade that failed. A store that does not open stays closed.
  void Reopen();

  // For keep-awake: the present, while a run is running.
  std::vector<Time> Activity() { return service_.Active() ? std::vector{Now()} : std::vector<Time>(); }

  Strings Capabilities() override;
  bool BusyOn(const std::string& node_id) override { return service_.ActiveOn(node_id); }
  void WorkspaceDeleting(const Context&, const std::string& id) override { service_.CancelWorkspace(id); }
  void WorkspaceDeleted(const Context&, const std::string& id) override { service_.ForgetWorkspace(id); }

 private:
  void syncLocal(const Context& ctx);
  void syncRemotes(const Context& ctx);

  Core& core_;
  AutomationHost host_;
  automations::Service service_;
};

}  // namespace orvane::hub
