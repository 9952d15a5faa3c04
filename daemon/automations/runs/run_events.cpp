/*
 * Turns a stored change of a run into a published event and, when the run has ended, into its
 * consequences. A state change first updates the automation's failure streak, then publishes the
 * run, and last calls the finish listener. Publishing takes only the run's id and reads the rest
 * from the store, adding the progress held in memory.
 */
#include "automations/runs/run_events.h"

#include "automations/runs/node_run.h"

namespace orvane::automations {
namespace {

// Whether its outcome says something about the automation.
bool countsInStreak(const api::Run& run) {
  // A cancelled or skipped run neither lengthens nor breaks the streak, and nor does a failure put
  // down to the host's sleep.
  return run.state() == api::RUN_STATE_SUCCEEDED ||
         (run.state() == api::RUN_STATE_FAILED && !host::IsSleepInterrupted(run.reason()));
}

bool scheduled(const api::Automation& automation, const Spec& spec) {
  if (spec.workflow) return !spec.TimedTriggers().empty();
  const api::ScheduleKind kind = automation.schedule().kind();
  return kind != api::SCHEDULE_KIND_UNSPECIFIED && kind != api::SCHEDULE_KIND_MANUAL;
}

}  // namespace

void RunEvents::Emit(const api::Run& run) {
  // Runs with a parent and test runs are still published, but they neither count towards the pause
  // nor reach the finish listener.
  const bool consequential =
      IsFinal(run.state()) && run.parent_run_id().empty() && run.trigger() != api::RUN_TRIGGER_TEST;
  if (consequential && countsInStreak(run)) {
    log::TryOrWarn([&] { autopause(run); }, "automations: итог не учтён в счётчике провалов", "run", run.id());
  }
  EmitRun(run.id());
  if (consequential) on_finished_(run);
}

void RunEvents::WaitFor(const std::string& run_id, const std::string& reason) {
  if (progress_.SetWaiting(run_id, reason)) EmitRun(run_id);
}

// The run is read afresh, one event at a time, so that a slow task never publishes it as running after its end.
void RunEvents::publish(const std::string& run_id, const api::StepRun* step) {
  // Held from the read until the publisher returns, so events leave in the order in which the runs
  // were read. The mutex is not recursive: the publisher must not emit another event on the same
  // thread.
  const std::lock_guard lock(publishing_);
  api::AutomationRunEvent event;
  api::Run& run = *event.mutable_run();
  const bool found = !Try([&] {
    run = core_.RequireRun(run_id);
    event.set_automation_name(core_.store.automations.NameOf(run.automation_id()).value_or(""));
  });
  if (!found || IsFinal(run.state())) progress_.Forget(run_id);
  if (!found || !publisher_) return;
  progress_.Enrich(run);
  const bool swept = ForgetSweptLogs(run, core_.clock.Now());  // as the run is listed from now on
  if (step) {
    *event.mutable_step() = *step;
    if (swept) event.mutable_step()->clear_log_path();
  }
  publisher_(event, IsFinal(run.state()));
}

void RunEvents::autopause(const api::Run& run) {
  // Stays empty when the automation is gone, already off or has no timed start. The outcome is
  // counted all the same, but no revision to pause is handed over.
  std::optional<uint32_t> pause_revision;
  if (const auto record = core_.store.automations.Get(run.automation_id())) {
    const api::Automation& automation = record->automation;
    if (automation.enabled() && scheduled(automation, *core_.specs.Of(automation))) {
      pause_revision = automation.revision();
    }
  }
  if (core_.store.automations.CountOutcome(run, pause_revision)) {
    log::Info("automations: автоматизация выключена после провалов подряд", "automation", run.automation_id(),
              "failures", kPauseAfterFailures);
  }
}

}  // namespace orvane::automations
