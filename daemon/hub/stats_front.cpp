#include "hub/stats_front.h"

#include "agents/transcript/counts.h"

namespace orvane::hub {

api::GetUsageStatsResponse MergeUsageStats(const std::vector<api::GetUsageStatsResponse>& parts) {
  api::GetUsageStatsResponse merged;
  if (parts.empty()) return merged;
  merged.set_generated_at_ms(parts.front().generated_at_ms());
  merged.set_timezone(parts.front().timezone());
  std::vector<api::BillPeriod*> periods;  // in the order first met
  for (const api::GetUsageStatsResponse& part : parts) {
    for (const api::WindowStats& window : part.windows()) *merged.add_windows() = window;
    for (const api::BillPeriod& period : part.periods()) {
      auto found = std::ranges::find_if(periods, [&](const auto* p) { return p->window() == period.window(); });
      api::BillPeriod* sum = found != periods.end() ? *found : nullptr;
      if (!sum) {
        sum = merged.add_periods();
        sum->set_window(period.window());
        sum->set_from_ms(period.from_ms());
        sum->set_to_ms(period.to_ms());
        periods.push_back(sum);
      }
      if (period.from_ms() != 0 && (sum->from_ms() == 0 || period.from_ms() < sum->from_ms())) {
        sum->set_from_ms(period.from_ms());
      }
      sum->set_to_ms(std::max(sum->to_ms(), period.to_ms()));
      sum->set_messages(agents::Sum({sum->messages(), period.messages()}));
      sum->set_windows(agents::Sum({sum->windows(), period.windows()}));
      sum->set_new_input(agents::Sum({sum->new_input(), period.new_input()}));
      sum->set_input(agents::Sum({sum->input(), period.input()}));
      sum->set_cache_write(agents::Sum({sum->cache_write(), period.cache_write()}));
      sum->set_cache_write_5m(agents::Sum({sum->cache_write_5m(), period.cache_write_5m()}));
      sum->set_cache_write_1h(agents::Sum({sum->cache_write_1h(), period.cache_write_1h()}));
      sum->set_cache_read(agents::Sum({sum->cache_read(), period.cache_read()}));
      sum->set_output(agents::Sum({sum->output(), period.output()}));
    }
  }
  return merged;
}

api::GetUsageStatsResponse StatsFront::GetUsageStats(const Context& ctx, const api::GetUsageStatsRequest& request) {
  if (!request.workspace_id().empty()) return core_.ToSpace(&Node::GetUsageStats, ctx, request);
  std::vector<api::GetUsageStatsResponse> parts = {core_.nodes.Local().Call(&Node::GetUsageStats, ctx, request)};
  for (auto& result :
       core_.nodes.Fanout(ctx, [&](const Context&ctx, Node&node) { return node.GetUsageStats(ctx, request); })) {
    if (!result.error && (result.value.periods_size() > 0 || result.value.windows_size() > 0)) {
      parts.push_back(std::move(result.value));
    }
  }
  return MergeUsageStats(parts);
}

api::GetHostStatsResponse StatsFront::GetHostStats(const Context& ctx, const api::GetHostStatsRequest& request) {
  api::GetHostStatsRequest local_request;
  local_request.set_workspace_id(request.workspace_id());
  api::GetHostStatsResponse local = core_.nodes.Local().Call(&Node::GetHostStats, ctx, local_request);
  if (request.workspace_id().empty()) return local;
  const Route route = core_.routes.ForWorkspace(ctx, request.workspace_id());
  if (route.is_local()) return local;
  api::GetHostStatsResponse response;
  *response.mutable_host() = local.host();
  response.set_generated_at_ms(local.generated_at_ms());
  response.set_keep_awake(local.keep_awake());
  response.set_keep_awake_enabled(local.keep_awake_enabled());
  response.set_keep_awake_forced_off(local.keep_awake_forced_off());
  response.set_node_id(route.id);
  // A node that does not answer leaves out its machine and its windows.
  if (const auto error = Try([&] {
        const api::GetHostStatsResponse remote = route.Call(&Node::GetHostStats, ctx, request);
        *response.mutable_node() = remote.host();
        *response.mutable_sessions() = remote.sessions();
      })) {
    log::Debug("hub: статистика узла не получена", "node", route.id, "err", *error);
  }
  return response;
}

}  // namespace orvane::hub
