/*
 * Starts queued single runs for as long as there are free agent slots. StartQueued goes through
 * the queue in the store's order, and tryToStart claims each run, asks obstacleTo whether
 * something holds it back, and otherwise sets it running and hands it to the launcher together
 * with its claim. A run held back keeps waiting with a reason to show, or is ended as skipped or
 * failed.
 */
#include "automations/single/run_queue.h"

#include "automations/catalogue/approval.h"

namespace orvane::automations {

std::string WaitingForRetry(Time not_before) { return "retry at " + TimeZone::Local().Format("%H:%M:%S", not_before); }

void RunQueue::StartQueued(const Context& ctx) {
  const auto queued = core_.store.runs.RunsIn(RunKind::kSingle, api::RUN_STATE_QUEUED);
  if (queued.empty()) return;
  if (core_.wake.Deferring()) return waitSlots(queued, kWaitingAfterWake);

  // Read once for the whole pass and before the slot lock is taken, so the lock is not held during
  // this call.
  const UsageLimits limits = capacity_.Limits(ctx);
  for (std::span<const api::Run> rest = queued; !rest.empty() && !ctx.Done(); rest = rest.subspan(1)) {
    // Held from the slot check until the run is set running, so that two tasks cannot both take
    // the last slot. It is released between runs.
    const auto lock = capacity_.Lock();
    // Everything left waits for the same reason. With 5 runs queued, 2 free slots and no other
    // obstacle, two start and three are given this text.
    if (const std::string full = capacity_.AgentSlotsFull(); !full.empty()) return waitSlots(rest, full);
    tryToStart(ctx, rest.front(), limits);
  }
}

void RunQueue::tryToStart(const Context& ctx, api::Run run, const UsageLimits& limits) {
  Permit claim = admission_.Claim(run.id());
  const auto record = core_.store.automations.Get(run.automation_id());
  // Another task may have started it since the queue was read.
  if (!claim || !record || core_.store.runs.RunGoing(run.id())) return;

  if (const auto obstacle = obstacleTo(run, record->automation, limits)) {
    if (obstacle->outcome == api::RUN_STATE_QUEUED) return events_.WaitFor(run.id(), obstacle->reason);
    launcher_.Finish(run.id(), obstacle->outcome, obstacle->reason);
    return;
  }
  progress_.SetWaiting(run.id(), "");
  run.set_state(api::RUN_STATE_RUNNING);
  run.set_started_at_ms(core_.clock.NowMs());
  // A cancel may have ended the run since the queue was read. The write then fails, nothing is
  // launched, and the claim is released on return.
  if (core_.store.runs.UpdateRun(run, api::RUN_STATE_QUEUED)) {
    launcher_.LaunchInBackground(ctx, {std::move(run), std::move(claim)}, record->automation);
  }
}

std::optional<RunQueue::Obstacle> RunQueue::obstacleTo(const api::Run& run, const api::Automation& automation,
                                                       const UsageLimits& limits) {
  // Only the user may run a text that they have not approved. A retry can outlast their rejecting it.
  const bool unapproved = automation.proposal_state() == api::PROPOSAL_STATE_PENDING ||
                          (run.trigger() != api::RUN_TRIGGER_MANUAL && HoldsRejectedEdit(core_.store, automation));
  if (unapproved && run.trigger() != api::RUN_TRIGGER_TEST) return Obstacle{kChangedByAgent, api::RUN_STATE_SKIPPED};

  const RunMarks marks = core_.store.runs.Marks(run.id()).value_or(RunMarks());
  const Time now = core_.clock.Now(), patience_ends = FromUnixMs(marks.created_at_ms) + kQueueWait;
  // Waits only for a limit that resets before the run's patience ends; otherwise the run is
  // skipped at once and does not wait in vain.
  if (const auto limit = LimitWait(limits, run.agent(), now)) {
    return Obstacle{limit->text, limit->ResetsBy(patience_ends) ? api::RUN_STATE_QUEUED : api::RUN_STATE_SKIPPED};
  }
  std::string reason = capacity_.quota.Reason(run.agent(), now);
  if (reason.empty() && UnixMs(now) < marks.not_before_ms) reason = WaitingForRetry(FromUnixMs(marks.not_before_ms));
  if (reason.empty()) return std::nullopt;
  // Patience counts from the creation of this run, and a retry is a run with a creation time of
  // its own.
  return now < patience_ends ? Obstacle{reason} : Obstacle{reason + ": waited too long", api::RUN_STATE_FAILED};
}

// A limit, a pause or a retry time says more than a lack of slots does, and stays.
void RunQueue::waitSlots(std::span<const api::Run> queued, const std::string& reason) {
  for (const api::Run& run : queued) {
    const Permit claim = admission_.Claim(run.id());
    if (!claim || core_.store.runs.RunGoing(run.id())) continue;
    const std::string before = progress_.WaitingOf(run.id());
    // Slot texts are compared by their beginning, since more may follow it. A run showing "retry
    // at 14:05:00" keeps that text.
    if (before.empty() || before.starts_with(kWaitingForAgentSlots) || before == kWaitingAfterWake) {
      events_.WaitFor(run.id(), reason);
    }
  }
}

}  // namespace orvane::automations
