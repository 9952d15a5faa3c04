/*
 * Turns a node's report on an ended single run into its final record. Complete fills in the run
 * from the report, delivering its branch on success, then records the end and a possible retry in
 * one transaction. Events and the clean-up on the node follow only once that is stored. A retry is
 * a new queued run that names the failed one in retry_of, and these links are how attempts are
 * counted. The run is changed in place along the way, so the order of the steps matters.
 */
#include "automations/single/completion.h"

#include "agents/headless.h"
#include "automations/delivery/run_delivery.h"
#include "automations/runs/node_run.h"
#include "automations/single/run_queue.h"

namespace orvane::automations {
namespace {

// Bounds the store reads for one failure, and ends the walk even if the links formed a loop.
constexpr int kMaxChainWalk = 20;

// The retry that the spec's one step asks for after a network failure: how many attempts in all, and the pause before
// each next one.
struct NetworkRetry {
  uint32_t attempts = flow::kDefaultRetryAttempts;
  Duration pause = std::chrono::seconds(flow::kDefaultRetryBackoffSeconds);
};

NetworkRetry networkRetryOf(const Spec& spec) {
  NetworkRetry retry;
  if (!spec.one_step) return retry;
  // Relies on a spec with one_step having a workflow whose graph holds that step.
  const api::StepRetry& asked = spec.workflow->graph().steps().begin()->second.retry();
  // Zero means not set and keeps the default; anything above the maximum is cut down to it. The
  // pause below follows the same rule.
  if (asked.max_attempts() > 0) retry.attempts = std::min(asked.max_attempts(), flow::kMaxRetryAttempts);
  if (asked.backoff_seconds() > 0) {
    retry.pause = std::chrono::seconds(std::min(asked.backoff_seconds(), flow::kMaxRetryBackoffSeconds));
  }
  return retry;
}

// What the retry note blames. A model's API that refuses calls for their rate fails as a network does, and passes
// alike.
std::string_view retryCause(const api::Run& failed) {
  if (failed.error_kind() == kErrorQuota) return "model quota";
  return agents::InfraCause(failed.reason());
}

// Copies what the run is and who asked for it, but nothing of how it went: node, log, times and
// result start out empty, and so does the branch, which retryLater sets.
api::Run retryOf(const api::Run& failed, std::string id) {
  api::Run retry;
  retry.set_id(std::move(id));
  retry.set_automation_id(failed.automation_id());
  retry.set_workspace_id(failed.workspace_id());
  retry.set_trigger(failed.trigger());
  retry.set_agent(failed.agent());
  retry.set_caller(failed.caller());
  retry.set_requested_by_session_id(failed.requested_by_session_id());
  retry.set_retry_of(failed.id());
  retry.set_state(api::RUN_STATE_QUEUED);
  return retry;
}

}  // namespace

void Completion::Complete(const Context& ctx, api::Run run, const api::RunStatus& status) {
  takeOutcome(ctx, run, status);
  // Has to precede the recording below, where planRetry asks the same quota object until when to
  // wait.
  capacity_.quota.NoteAgent(run.agent(), status, core_.clock.Now());

  // Together, so that nobody sees the failure without its retry, nor the retry without its delay.
  std::optional<api::Run> retry;
  const auto record = [&] {
    // Writes only if the run is still running in the store. If a cancel ended it first, that end
    // stands and no retry is queued.
    if (!core_.store.runs.UpdateRun(run, api::RUN_STATE_RUNNING)) return false;
    // Failures of the retry are caught here, so they do not keep the end of the run from being
    // recorded.
    log::TryOrWarn([&] { retry = core_.store.Transaction([&] { return retryLater(run); }); },
                   "automations: повтор прогона не записан", "run", run.id());
    return true;
  };
  bool recorded = false;
  log::TryOrWarn([&] { recorded = core_.store.Transaction(record); }, "automations: итог прогона не записан", "run",
                 run.id());
  // False after an exception as well as after a lost compare-and-set. Without a stored end there
  // is no event, and the node keeps the run's folder.
  if (!recorded) return;
  if (retry) events_.Emit(*retry);
  events_.Emit(run);
  launcher_.Cleanup(ctx, run);
}

void Completion::takeOutcome(const Context& ctx, api::Run& run, const api::RunStatus& status) {
  TakeResult(run, status, core_.clock.NowMs());
  run.set_result_text(EllipsizeBytes(status.result_text(), kResultMaxBytes));
  run.set_output(EllipsizeBytes(status.result_text(), kOutputMaxBytes));
  run.set_commits(status.commits_ahead());
  if (status.state() == api::RUN_STATE_SUCCEEDED) return DeliverRun(ctx, core_, run);
  if (status.state() == api::RUN_STATE_CANCELLED) return run.set_reason("stopped on the node");

  const std::string error = FailureOf(status);
  run.set_state(api::RUN_STATE_FAILED);
  // planRetry reads this reason later: a failure put down to sleep gets no retry.
  run.set_reason(core_.BlameSleep(error, run.error_kind(), run.started_at_ms(), run.finished_at_ms()).value_or(error));
}

std::optional<Completion::RetryPlan> Completion::planRetry(const api::Run& failed, const api::Automation& automation) {
  if (failed.state() != api::RUN_STATE_FAILED || failed.trigger() == api::RUN_TRIGGER_TEST ||
      host::IsSleepInterrupted(failed.reason())) {
    return std::nullopt;
  }
  // Counts the runs of the chain, this one included, and leaves the oldest in `first`. If C
  // retries B and B retries A, a failure of C gives 3 attempts and `first` is A.
  int attempts = 1;
  api::Run first = failed;
  for (; attempts < kMaxChainWalk; ++attempts) {
    auto earlier = core_.store.runs.Get(first.retry_of());
    if (!earlier) break;
    first = std::move(*earlier);
  }
  const Time now = core_.clock.Now();
  // The limit includes the first run. With 3 attempts, the first failure plans attempt 2 and the
  // second plans attempt 3; after the third, 3 < 3 is false and the chain ends.
  if (const NetworkRetry retry = networkRetryOf(*core_.specs.Of(automation));
      failed.error_kind() == kErrorInfra && static_cast<uint32_t>(attempts) < retry.attempts) {
    return RetryPlan{attempts + 1, now + retry.pause};
  }
  // Quota retries are limited by the time since the chain's first start and not by their number.
  if (failed.error_kind() == kErrorQuota && now - FromUnixMs(first.started_at_ms()) < kQueueWait) {
    return RetryPlan{attempts + 1, capacity_.quota.Hit(failed.agent(), now)};
  }
  return std::nullopt;
}

std::optional<api::Run> Completion::retryLater(api::Run& failed) {
  const auto record = core_.store.automations.Get(failed.automation_id());
  const auto plan = record ? planRetry(failed, record->automation) : std::nullopt;
  if (!plan) return std::nullopt;

  const Time now = core_.clock.Now();
  api::Run retry = retryOf(failed, core_.new_id());
  // The retry gets a branch name of its own and does not take over that of the failed run.
  if (record->automation.mode() == api::AUTOMATION_MODE_CHANGES_CODE) {
    retry.set_branch(admission_.BranchFor(record->automation, now));
  }
  core_.store.runs.InsertRun(retry, UnixMs(now), UnixMs(plan->not_before));
  // Requests tied to the failed run now follow the retry, which may still answer them.
  core_.store.requests.RepointRequests(failed.id(), retry.id());
  failed.set_reason(fmt::format("{} — {}, retry {} at {}", failed.reason(), retryCause(failed), plan->attempt,
                                LocalHourMinute(plan->not_before)));
  // The state expected is FAILED, since Complete has just stored it. `failed` is Complete's own
  // run, so the event it emits carries the note about the retry too.
  core_.store.runs.UpdateRun(failed, api::RUN_STATE_FAILED);
  progress_.SetWaiting(retry.id(), WaitingForRetry(plan->not_before));
  return retry;
}

}  // namespace orvane::automations
