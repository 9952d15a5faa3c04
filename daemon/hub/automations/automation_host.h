// The hub as the automation service sees it. It keeps no state. Thread-safe.
#pragma once

#include "automations/host.h"
#include "hub/core.h"

namespace orvane::hub {

// Answers the automation service's questions about nodes, Spaces and logs by looking them up in
// the core on each call. Failed lookups of limits, logs and summaries yield empty results, while
// NodeByID and RunNode throw when there is no usable node.
class AutomationHost : public automations::Host {
 public:
  explicit AutomationHost(Core& core) : core_(core) {}

  std::vector<api::AgentLimits> AgentLimits(const Context& ctx) override;
  std::string LogTail(const std::string& node_id, const std::string& log_path, size_t max_bytes) override;
  std::shared_ptr<rpc::RunService> NodeByID(const std::string& node_id) override;
  bool NodeDown(const std::string& node_id) override;
  automations::ReadyNode RunNode(const Context& ctx, const std::string& workspace_id) override;
  std::optional<automations::Place> PlaceOf(const Context& ctx, const std::string& workspace_id) override;
  bool AgentProposalsOff(const Context& ctx, const std::string& workspace_id) override;

 private:
  // Nothing for a mirror's id, an unknown Space or a failed listing.
  std::optional<api::WorkspaceSummary> summary(const Context& ctx, const std::string& workspace_id);

  Core& core_;
};

}  // namespace orvane::hub
