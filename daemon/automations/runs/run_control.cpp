/*
 * Carries out requests to start, cancel, drain, skip and clean up runs. A start by hand passes
 * through admission and then the launcher, while a cancel goes to the workflow endings or the
 * launcher, depending on what the store says the run is. The bulk operations first read a list of
 * runs and then treat each run on its own, so that one failure is logged and does not hold up the
 * rest.
 */
#include "automations/runs/run_control.h"

#include <ranges>

#include "automations/runs/node_run.h"

namespace orvane::automations {

api::Run RunControl::RunByHand(const api::RunAutomationRequest& request) {
  const Record record = core_.RequireAutomation(request.id());
  const api::ProposalState state = record.automation.proposal_state();
  if (state == api::PROPOSAL_STATE_REJECTED) {
    throw Error(Code::kFailedPrecondition, "automation {} is a rejected proposal", Quote(request.id()));
  }
  const TextMap inputs = ToTextMap(request.inputs());
  if (!inputs.empty() && !core_.specs.Of(record.automation)->multi_step()) {
    throw Error(Code::kInvalidArgument, "this automation takes no inputs (got {})",
                Join(std::views::keys(inputs), ", "));
  }
  // A pending proposal can be tried out, but its run is marked as a test, which keeps it out of
  // the failure streak and away from the finish listener.
  const api::RunTrigger trigger =
      state == api::PROPOSAL_STATE_PENDING ? api::RUN_TRIGGER_TEST : api::RUN_TRIGGER_MANUAL;
  const std::string caller = FirstNonEmpty({Trim(request.caller()), "user"});
  const Admitted admitted = admission_.Admit(record, {.trigger = trigger, .caller = caller, .inputs = inputs}).value();
  if (!admitted.claim) return admitted.run;

  // A client that gives up must not interrupt a launch half way.
  launcher_.Launch(core_.tasks.context(), admitted.run, record.automation);
  // The launch may have changed the stored run, so it is read again; the admitted copy serves if
  // the store no longer has it.
  return core_.store.runs.Get(admitted.run.id()).value_or(admitted.run);
}

void RunControl::Cancel(const std::string& run_id) {
  core_.store.runs.IsWorkflowRun(run_id) ? workflows_.Cancel(run_id) : launcher_.Cancel(run_id);
}

void RunControl::Drain(const std::string& run_id) {
  const api::Run run = core_.RequireRun(run_id);
  if (!core_.store.runs.IsWorkflowRun(run_id)) {
    throw Error(Code::kFailedPrecondition, "run {} is a single agent run: cancel it instead", Quote(run_id));
  }
  if (run.state() != api::RUN_STATE_RUNNING)
    throw Error(Code::kFailedPrecondition, "run {} is not running", Quote(run_id));
  // Stored before it is announced, because the event is built from a fresh read of the run.
  core_.store.runs.SetDraining(run_id);
  events_.EmitRun(run_id);
}

void RunControl::CancelAutomation(const std::string& automation_id) {
  cancelAll([&] { return core_.store.runs.ActiveOf(automation_id); });
}

void RunControl::CancelWorkspace(const std::string& workspace_id) {
  cancelAll([&] { return core_.store.runs.ActiveIn(workspace_id); });
}

// The list comes as a callable so that a failure to read it is caught here too: `active` then
// stays empty and nothing is cancelled.
void RunControl::cancelAll(const std::function<std::vector<api::Run>()>& list) {
  std::vector<api::Run> active;
  log::TryOrWarn([&] { active = list(); }, "automations: идущие прогоны не прочитаны");
  for (const api::Run& run : active) {
    log::TryOrWarn([&] { Cancel(run.id()); }, "automations: итог прогона не записан", "run", run.id());
  }
}

void RunControl::SkipQueued(const std::string& automation_id, std::string_view reason) {
  RunTable& runs = core_.store.runs;
  std::vector<api::Run> active;
  log::TryOrWarn([&] { active = runs.ActiveOf(automation_id); },
                 "automations: очередь изменённой автоматизации не прочитана", "automation", automation_id);
  for (const api::Run& run : active) {
    // The list may hold runs already under way, and a queued one may start after the read. Naming
    // QUEUED as the state to end from leaves those alone, and `skipped` then stays empty, so
    // nothing is announced.
    std::optional<api::Run> skipped;
    log::TryOrWarn(
        [&] {
          skipped = runs.End(run.id(), api::RUN_STATE_SKIPPED, reason, core_.clock.NowMs(), {api::RUN_STATE_QUEUED});
        },
        "automations: прогон из очереди не снят", "run", run.id());
    if (skipped) events_.Emit(*skipped);
  }
}

void RunControl::CleanupNodeRuns(std::vector<api::Run> runs) {
  core_.Async({}, "clean-up", [this, runs = std::move(runs)](const Context& ctx) {
    for (const api::Run& run : runs) {
      // Only a run that has ended and had once started is cleaned up on its node. When the context
      // is done, the remaining runs are passed over.
      if (!IsFinal(run.state()) || !run.started_at_ms() || ctx.Done()) continue;
      log::TryOrDebug([&] { NodeRun(core_.host, run).Cleanup(ctx); },
                      "automations: прогон удалённой автоматизации не убран на узле", "run", run.id());
    }
  });
}

}  // namespace orvane::automations
