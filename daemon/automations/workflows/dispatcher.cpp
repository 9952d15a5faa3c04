/*
 * Takes the steps that the plan wants started and sorts each into one of three outcomes: it waits,
 * it fails at once, or it starts. A waiting step leaves no row behind, so it has to be planned and
 * offered again later. The other two get a row first, which gives even a hopeless step a place in
 * the log for its error. Call steps then go to CallSteps, the rest to NodeSteps.
 */
#include "automations/workflows/dispatcher.h"

#include "automations/workflows/planning.h"

namespace orvane::automations {
namespace {

constexpr std::string_view kNetworkError = "network error";  // a retry's cause when none is told

StepRow newRow(const std::string& run_id, int seq, const flow::Action& action, int64_t now_ms) {
  StepRow row{.run_id = run_id, .seq = seq, .worktree = action.worktree, .timeout_min = action.timeout_minutes};
  api::StepRun& step = row.step;
  step.set_id(fmt::format("{}.{}", run_id, seq));
  step.set_path(action.path);
  step.set_step_id(action.step_id);
  step.set_kind(action.kind);
  step.set_attempt(action.attempt);
  step.set_role(action.role);
  step.set_agent(action.agent);
  step.set_state(api::RUN_STATE_RUNNING);
  step.set_started_at_ms(now_ms);
  return row;
}

}  // namespace

std::string Dispatcher::Dispatch(const Context& ctx, WorkflowRun& run, const api::Workflow& workflow,
                                 std::span<const flow::Action> actions, int seq) {
  if (actions.empty()) return "";
  const UsageLimits limits = capacity_.Limits(ctx);
  // With a limit of 120 minutes and 30 of them used, the deadline is 90 minutes from now.
  const Time deadline = core_.clock.Now() + TimeLimitOf(workflow) - core_.AwakeSince(run.run.started_at_ms());
  std::string waiting;
  for (const flow::Action& action : actions) {
    if (ctx.Done()) break;
    // Held from the check to the insert, so that another task cannot pass the same check before
    // this row is stored. It is released before the launch, which may take long. A step that waits
    // or is not inserted uses up no number.
    auto lock = capacity_.Lock();
    const Obstacle obstacle = obstacleTo(action, limits, deadline);
    if (!obstacle.reason.empty() && !obstacle.hopeless) {
      waiting = obstacle.reason;
      continue;
    }
    StepRow row = newRow(run.run.id(), seq, action, core_.clock.NowMs());
    if (!log_.Insert(row)) continue;
    lock.unlock();
    ++seq;
    if (obstacle.hopeless) {
      log_.Fail(row, obstacle.reason);
    } else if (action.kind == api::STEP_KIND_CALL) {
      call_steps_.Start(run, row, action);
    } else {
      node_steps_.Launch(ctx, run, row, action);
    }
  }
  return waiting;
}

Dispatcher::Obstacle Dispatcher::obstacleTo(const flow::Action& action, const UsageLimits& limits, Time deadline) {
  // Calls are exempt, here and from the slots below: the steps of the child run are what take up
  // the node.
  if (action.kind != api::STEP_KIND_CALL && core_.wake.Deferring()) return {kWaitingAfterWake};
  if (action.kind == api::STEP_KIND_SHELL) return {capacity_.ShellSlotsFull()};
  if (action.kind != api::STEP_KIND_AGENT) return {};

  if (std::string full = capacity_.AgentSlotsFull(); !full.empty()) return {full};
  const Time now = core_.clock.Now();
  if (const auto limit = LimitWait(limits, action.agent, now)) {
    if (limit->ResetsBy(deadline)) return {limit->text};
    return {limit->text + "; it resets after this run's time limit", true};
  }
  if (std::string pause = capacity_.quota.Reason(action.agent, now); !pause.empty()) return {pause};
  // Rounded up, so that 59.2s left reads as 60s and a last fraction of a second still holds the
  // step back.
  const auto back_off = std::chrono::ceil<std::chrono::seconds>(FromUnixMs(action.not_before_ms) - now);
  if (back_off > 0s) {
    const std::string_view cause = action.retry_cause.empty() ? kNetworkError : std::string_view(action.retry_cause);
    return {fmt::format("retry in {}s after a {}", back_off.count(), cause)};
  }
  return {};
}

}  // namespace orvane::automations
