// The local node's statistics, and its keep-awake switch.
#pragma once

#include "host/keep_awake.h"
#include "korvel/v0/stats.rpc.h"

namespace orvane::node {

class StatsRpcs : public virtual rpc::StatsService {
 public:
  explicit StatsRpcs(host::Keeper& keeper) : keeper_(keeper) {}

  api::SetKeepAwakeResponse SetKeepAwake(const Context&, const api::SetKeepAwakeRequest&) override;

 private:
  host::Keeper& keeper_;
};

}  // namespace orvane::node
