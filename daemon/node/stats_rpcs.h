// The local node's statistics, and its keep-awake switch.
#pragma once

#include "host/keep_awake.h"
#include "korvel/v0/stats.rpc.h"
#include "node/host_sampler.h"
#include "session/manager.h"

namespace orvane::node {

class StatsRpcs : public virtual rpc::StatsService {
 public:
  StatsRpcs(session::Manager& manager, host::Keeper& keeper)
      : manager_(manager), keeper_(keeper), sampler_(manager.DataDir()) {}

  api::GetUsageStatsResponse GetUsageStats(const Context&, const api::GetUsageStatsRequest&) override;
  api::GetHostStatsResponse GetHostStats(const Context&, const api::GetHostStatsRequest&) override;

  api::GetAgentLimitsResponse GetAgentLimits(const Context&, const api::GetAgentLimitsRequest&) override;
  api::SetKeepAwakeResponse SetKeepAwake(const Context&, const api::SetKeepAwakeRequest&) override;

 private:
  session::Manager& manager_;
  host::Keeper& keeper_;
  HostSampler sampler_;
};

}  // namespace orvane::node
