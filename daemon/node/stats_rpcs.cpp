#include "node/stats_rpcs.h"

#include "base/log.h"

namespace orvane::node {
namespace {

constexpr Duration kStatsDeadline = 3s;
// A fixed zone further than a day from UTC names no place, and its periods could not be computed in it.
constexpr int kMaxTzOffsetMinutes = 24 * 60;

api::StatsWindow apiWindow(metering::StatsWindow window) {
  const int number = static_cast<int>(window);
  return number >= 1 && number <= 4 ? static_cast<api::StatsWindow>(number) : api::STATS_WINDOW_UNSPECIFIED;
}

}  // namespace

api::GetUsageStatsResponse StatsRpcs::GetUsageStats(const Context& ctx, const api::GetUsageStatsRequest& request) {
  const std::shared_ptr<metering::StatsReader> reader = manager_.metering().stats();
  if (!reader) throw Error(Code::kUnavailable, "analytics is off: stats unavailable");
  metering::StatsQuery query{.workspace_id = request.workspace_id()};
  if (request.has_tz_offset()) {
    const int minutes = request.tz_offset_minutes();
    if (minutes < -kMaxTzOffsetMinutes || minutes > kMaxTzOffsetMinutes) {
      throw Error(Code::kInvalidArgument, "tz_offset_minutes {} is more than a day from UTC", minutes);
    }
    query.zone_name = fmt::format("UTC{:+d}", minutes / 60);
    query.zone = TimeZone::Fixed(std::chrono::minutes(minutes));
  }
  metering::StatsResult result;
  try {
    result = reader->UsageStats(ctx.WithTimeout(kStatsDeadline), query);
  } catch (const Error& error) {
    throw Error(Code::kUnavailable, error.message());
  }
  api::GetUsageStatsResponse response;
  response.set_generated_at_ms(NowMs());
  response.set_timezone(result.timezone);
  for (const metering::Bill& bill : result.periods) {
    api::BillPeriod& period = *response.add_periods();
    period.set_window(apiWindow(bill.window));
    period.set_from_ms(metering::TsMillis(bill.from));
    period.set_to_ms(metering::TsMillis(bill.to));
    period.set_messages(bill.messages);
    period.set_windows(bill.windows);
    period.set_new_input(bill.new_input);
    period.set_input(bill.input);
    period.set_cache_write(bill.cache_write);
    period.set_cache_write_5m(bill.cache_write_5m);
    period.set_cache_write_1h(bill.cache_write_1h);
    period.set_cache_read(bill.cache_read);
    period.set_output(bill.output);
  }
  for (const metering::WindowStat& stat : result.windows) {
    api::WindowStats& window = *response.add_windows();
    window.set_session_id(RepairUtf8(stat.session_id));
    window.set_agent(RepairUtf8(stat.agent));
    const auto live = manager_.windows().Get(stat.session_id);
    window.set_live(live && live->Running());
    window.set_created_at_ms(metering::TsMillis(stat.created_at));
    window.set_exited_at_ms(metering::TsMillis(stat.exited_at));
    window.set_messages(stat.messages);
    window.set_new_input(stat.new_input);
    window.set_cache_write_5m(stat.cache_write_5m);
    window.set_cache_write_1h(stat.cache_write_1h);
    window.set_cache_read(stat.cache_read);
    window.set_output(stat.output);
    window.set_tool_result_chars(stat.tool_result_chars);
    window.set_bash_chars(stat.bash_chars);
  }
  return response;
}

api::GetHostStatsResponse StatsRpcs::GetHostStats(const Context&, const api::GetHostStatsRequest& request) {
  auto [host, procs] = sampler_.Snapshot();
  api::GetHostStatsResponse response;
  *response.mutable_host() = std::move(host);
  response.set_node_id("local");
  response.set_generated_at_ms(NowMs());
  response.set_keep_awake(keeper_.Held());
  response.set_keep_awake_enabled(keeper_.Enabled());
  response.set_keep_awake_forced_off(keeper_.ForcedOff());
  if (!request.workspace_id().empty()) {
    for (auto& resources : Aggregate(procs, manager_.SessionRoots(request.workspace_id()))) {
      *response.add_sessions() = std::move(resources);
    }
  }
  return response;
}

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
