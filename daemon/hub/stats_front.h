// The hub's StatsService.
#pragma once

#include "hub/core.h"

namespace orvane::hub {

class StatsFront : public rpc::StatsService {
 public:
  explicit StatsFront(Core& core) : core_(core) {}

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
