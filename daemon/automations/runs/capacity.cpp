#include "automations/runs/capacity.h"

#include "base/collections.h"

namespace orvane::automations {
namespace {

constexpr char kMaxAgentsKey[] = "automation_max_agents";
constexpr uint32_t kDefaultMaxAgents = 2, kMaxAgentsCap = 8, kMaxShells = 4;
constexpr double kBlockingPercent = 80;
constexpr Duration kQuotaStep = 30min, kQuotaMaxPause = 2h;

}  // namespace

std::optional<LimitHit> LimitWait(const UsageLimits& limits, const std::string& agent, Time now) {
  for (const api::AgentLimits& known : limits) {
    if (known.agent() != agent) continue;
    for (const api::LimitWindow& window : known.windows()) {
      const bool weekly = window.kind() == api::LIMIT_KIND_WEEKLY;
      if (!weekly && window.kind() != api::LIMIT_KIND_SESSION) continue;
      LimitHit hit{fmt::format("limit: {} {:.0f}%", weekly ? "weekly" : "session", window.used_percent())};
      if (window.resets_at_ms() > 0) hit.resets_at = FromUnixMs(window.resets_at_ms());
      if (window.used_percent() >= kBlockingPercent && !hit.ResetsBy(now)) return hit;
    }
  }
  return std::nullopt;
}

Time QuotaPause::Hit(const std::string& agent, Time now) {
  const auto pauses = pauses_.Lock();
  Pause& pause = (*pauses)[agent];
  if (now >= pause.until) pause.until = now + std::min(++pause.step * kQuotaStep, kQuotaMaxPause);
  return pause.until;
}

void QuotaPause::NoteAgent(const std::string& agent, const api::RunStatus& status, Time now) {
  if (status.state() == api::RUN_STATE_SUCCEEDED) {
    pauses_.Lock()->erase(agent);
  } else if (status.state() != api::RUN_STATE_CANCELLED && status.error_kind() == kErrorQuota) {
    Hit(agent, now);
  }
}

std::string QuotaPause::Reason(const std::string& agent, Time now) const {
  const Time until = ValueOr(*pauses_.Lock(), agent).until;
  return now < until ? fmt::format("quota: {} until {}", agent, LocalHourMinute(until)) : "";
}

Capacity::Capacity(Core& core, host::Settings settings)
    : core_(core), settings_(std::move(settings)), max_agents_(settings_.Uint(kMaxAgentsKey).value_or(0)) {}

uint32_t Capacity::MaxAgents() const {
  const uint32_t configured = max_agents_;
  return configured ? std::min(configured, kMaxAgentsCap) : kDefaultMaxAgents;
}

void Capacity::SetMaxAgents(const Context& ctx, uint32_t count) {
  if (count > kMaxAgentsCap) throw Error(Code::kInvalidArgument, "at most {} agents at once", kMaxAgentsCap);
  // One change at a time, so that the file and the value in memory agree. A caller that gave up while this one waited
  // may have sent a later change already, which this one must not undo.
  const std::lock_guard lock(set_mutex_);
  ctx.Check();
  settings_.SetUint(kMaxAgentsKey, count);
  max_agents_ = count;
}

// A run or an agent step whose start its node has not answered for takes no slot while that node is down: it may never
// have got there, and it could hold the slot for its whole time limit. It is still followed, and takes one again once
// the node is up.
std::string Capacity::AgentSlotsFull() {
  Store& store = core_.store;
  uint32_t used = store.runs.CountRunning(RunKind::kSingle) + store.steps.CountSteps(api::STEP_KIND_AGENT);
  for (const Strings& nodes :
       {store.runs.UnconfirmedStarts(RunKind::kSingle), store.steps.UnconfirmedStarts(api::STEP_KIND_AGENT)}) {
    for (const std::string& node_id : nodes) {
      if (used > 0 && core_.host.NodeDown(node_id)) --used;
    }
  }
  const uint32_t limit = MaxAgents();
  return used < limit ? "" : fmt::format("{}{}/{}", kWaitingForAgentSlots, used, limit);
}

std::string Capacity::ShellSlotsFull() {
  const uint32_t used = core_.store.steps.CountSteps(api::STEP_KIND_SHELL);
  return used < kMaxShells ? "" : fmt::format("shell slots {}/{}", used, kMaxShells);
}

}  // namespace orvane::automations
