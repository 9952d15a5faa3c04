// The local node's statistics, and its keep-awake switch.
#pragma once

#include "host/keep_awake.h"
#include "korvel/v0/stats.rpc.h"
#include "session/manager.h"

namespace orvane::node {

class StatsRpcs : public virtual rpc::StatsService {
 public:
  StatsRpcs(session::Manager& manager, host::Keeper& keeper) : manager_(manager), keeper_(keeper) {}

  api::GetAgentLimitsResponse GetAgentLimits(const Context&, const api::GetAgentLimitsRequest&) override;
  api::SetKeepAwakeResponse SetKeepAwake(const Context&, const api::SetKeepAwakeRequest&) override;

 private:
  session::Manager& manager_;
  host::Keeper& keeper_;
};

}  // namespace orvane::node
