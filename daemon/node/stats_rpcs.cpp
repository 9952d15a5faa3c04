#include "node/stats_rpcs.h"

#include "base/log.h"

namespace orvane::node {

api::GetAgentLimitsResponse StatsRpcs::GetAgentLimits(const Context&, const api::GetAgentLimitsRequest&) {
  api::GetAgentLimitsResponse response;
  for (api::AgentLimits& limits : manager_.limits().Snapshot()) *response.add_agents() = std::move(limits);
  response.set_generated_at_ms(NowMs());
  return response;
}

api::SetKeepAwakeResponse StatsRpcs::SetKeepAwake(const Context&, const api::SetKeepAwakeRequest& request) {
  if (const auto error = Try([&] { keeper_.SetEnabled(request.enabled()); })) {
    log::Warn("keepawake: выбор не сохранён", "err", *error);
  }
  api::SetKeepAwakeResponse response;
  response.set_enabled(keeper_.Enabled());
  response.set_forced_off(keeper_.ForcedOff());
  return response;
}

}  // namespace orvane::node
