// The hub's StatsService: usage over all Spaces is its own node's joined with every remote node's; a Space's usage and
// its machine are asked of the Space's node.
#pragma once

#include "hub/core.h"

namespace orvane::hub {

// One answer of several nodes': their windows one after another, each period summed over the nodes.
api::GetUsageStatsResponse MergeUsageStats(const std::vector<api::GetUsageStatsResponse>& parts);

class StatsFront : public rpc::StatsService {
 public:
  explicit StatsFront(Core& core) : core_(core) {}

  api::GetUsageStatsResponse GetUsageStats(const Context& ctx, const api::GetUsageStatsRequest& request) override;
  api::GetHostStatsResponse GetHostStats(const Context& ctx, const api::GetHostStatsRequest& request) override;
  api::GetAgentLimitsResponse GetAgentLimits(const Context& ctx, const api::GetAgentLimitsRequest& request) override {
    return core_.nodes.Local().Call(&Node::GetAgentLimits, ctx, request);
  }
  api::SetKeepAwakeResponse SetKeepAwake(const Context& ctx, const api::SetKeepAwakeRequest& request) override {
    return core_.nodes.Local().Call(&Node::SetKeepAwake, ctx, request);
  }

 private:
  Core& core_;
};

}  // namespace orvane::hub
