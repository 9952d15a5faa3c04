#include "automations/core.h"

namespace orvane::automations {

Error NotFound(std::string_view what, std::string_view id) {
  return Error(Code::kNotFound, "{} {} not found", what, Quote(id));
}

void Require(std::string_view field, std::string_view value) {
  if (value.empty()) throw Error(Code::kInvalidArgument, "{} is required", field);
}

Record Core::RequireAutomation(const std::string& id) {
  if (auto record = store.automations.Get(id)) return std::move(*record);
  throw NotFound("automation", id);
}

api::Run Core::RequireRun(const std::string& id) {
  if (auto run = store.runs.Get(id)) return std::move(*run);
  throw NotFound("run", id);
}

Place Core::RequirePlace(const Context& ctx, const std::string& workspace_id) {
  if (auto place = host.PlaceOf(ctx, workspace_id)) return std::move(*place);
  throw NotFound("Space", workspace_id).WithCode(Code::kInvalidArgument);
}

bool Core::ServedBy(const Context& ctx, const std::string& node_id, const std::string& workspace_id) {
  const auto place = host.PlaceOf(ctx, workspace_id);
  return place && place->node_id == RunNodeID(node_id);
}

Duration Core::AwakeSince(int64_t start_ms) const {
  const Time start = FromUnixMs(start_ms), now = clock.Now();
  return now - start - wake.SleepDuration(start, now);
}

std::optional<std::string> Core::BlameSleep(std::string_view error, std::string_view error_kind, int64_t start_ms,
                                            int64_t finish_ms) const {
  if (IsOneOf(error_kind, {kErrorAuth, kErrorQuota}) || host::IsSleepInterrupted(error)) return std::nullopt;
  if (!wake.SleptDuring(FromUnixMs(start_ms), FromUnixMs(finish_ms))) return std::nullopt;
  return host::SleepInterruptedReason(error);
}

void Core::Async(const Context& ctx, std::string name, std::function<void(const Context&)> task) {
  tasks.Go("automations: " + name,
           [ctx, task = std::move(task)](const Context& service) { task(CancelScope(ctx, service)); });
}

}  // namespace orvane::automations
