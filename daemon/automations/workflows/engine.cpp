/*
 * Each poll replays a run from its stored rows: it brings the running steps up to date, plans from
 * the result, then dispatches what the plan wants or ends the run. The claim taken in
 * AdvanceWorkflows moves into the task and keeps a second task off the run until the first is
 * through. Steps that the node has no record of are taken out before planning and matched against
 * the new plan, so that they start again under their old ids.
 */
#include "automations/workflows/engine.h"

#include "automations/workflows/planning.h"
#include "base/collections.h"

namespace orvane::automations {

void Engine::AdvanceWorkflows(const Context& ctx) {
  for (const api::Run& run : core_.store.runs.RunsIn(RunKind::kWorkflow, api::RUN_STATE_RUNNING)) {
    Permit claim = admission_.Claim(run.id());
    if (!claim) continue;
    core_.Async(ctx, "advance", [this, id = run.id(), claim = std::move(claim)](const Context& ctx) mutable {
      // Moved out of the lambda, hence `mutable`, so that the claim is released when this body
      // ends, by an exception too.
      const Permit held = std::move(claim);
      advance(ctx, id);
    });
  }
}

void Engine::advance(const Context& ctx, const std::string& run_id) {
  auto run = core_.store.runs.GetWorkflowRun(run_id);
  // Read afresh, as the run may have ended since it was listed.
  if (!run || run->run.state() != api::RUN_STATE_RUNNING) return;
  std::vector<StepRow> rows;
  if (!log::TryOrWarn([&] { rows = core_.store.steps.RunSteps(run_id); }, "automations: журнал прогона не прочитан",
                      "run", run_id)) {
    return;
  }
  const SpecRef spec = core_.specs.Load(run->spec);
  if (!spec->workflow) return endings_.Finish(ctx, *run, {.reason = "spec: " + spec->load_error});
  const api::Workflow& workflow = *spec->workflow;
  if (overdue(*run, workflow, rows)) return endings_.Finish(ctx, *run, {.reason = kTimedOut});

  std::vector<StepRow> unrecorded;
  for (StepRow& row : rows) {
    if (!row.running()) continue;
    if (row.step.kind() == api::STEP_KIND_CALL) {
      call_steps_.Poll(row);
    } else if (node_steps_.Poll(ctx, *run, row)) {
      unrecorded.push_back(row);
    }
  }
  if (ctx.Done()) return;

  // The replay plans an unrecorded step again as though it had never been dispatched.
  const int next_seq = std::max(core_.store.steps.NextSeq(run_id), rows.empty() ? 1 : rows.back().seq + 1);
  // `next_seq` was taken with these rows still counted, so a new step cannot get the number of one
  // that is relaunched below.
  std::erase_if(rows, [&](const StepRow& row) {
    return std::ranges::any_of(unrecorded, [&](const StepRow& lost) { return lost.step.id() == row.step.id(); });
  });
  flow::Plan plan = PlanOf(core_.store, *run, workflow, rows);
  // Has to come before Dispatch: it removes the actions it launches, which would otherwise get a
  // second row. It also runs when the plan is done, to drop rows that are no longer wanted.
  relaunch(ctx, *run, unrecorded, plan.dispatch);
  if (!plan.done) {
    return events_.WaitFor(run_id, dispatcher_.Dispatch(ctx, *run, workflow, plan.dispatch, next_seq));
  }
  // A success waits for the steps in flight; a failure stops them.
  if (!plan.done->ok || std::ranges::none_of(rows, &StepRow::running)) endings_.Finish(ctx, *run, *plan.done);
}

// Each under its own id, so that a start of it that is still on its way to the node finds it there; one that the run
// no longer wants goes.
void Engine::relaunch(const Context& ctx, WorkflowRun& run, std::span<StepRow> unrecorded,
                      std::vector<flow::Action>& actions) {
  for (StepRow& row : unrecorded) {
    const auto action = std::ranges::find_if(actions, [&](const flow::Action& planned) {
      return planned.path == row.step.path() && planned.attempt == row.step.attempt();
    });
    if (action == actions.end()) {
      node_steps_.Drop(row);
      continue;
    }
    log::Info("automations: шаг запускается снова", "step", row.step.id());
    node_steps_.Launch(ctx, run, row, *action);
    actions.erase(action);
  }
}

bool Engine::overdue(const WorkflowRun& run, const api::Workflow& workflow, std::span<const StepRow> rows) const {
  const Time started = FromUnixMs(run.run.started_at_ms()), now = core_.clock.Now();
  // Quota waits and host sleep may overlap, so they are merged before they are subtracted. Started
  // at 12:00, with a wait from 12:05 to 12:20 and sleep from 12:10 to 12:25, a run has used 10
  // minutes at 12:30, and a limit of 10 is then reached.
  Spans paused = QuotaWaitSpans(rows, UnixMs(now), workflow.limits().quota_wait_hours());
  Append(paused, core_.wake.SleepSpansMs(started, now));
  return now - started - MergeSpansDuration(std::move(paused)) >= TimeLimitOf(workflow);
}

}  // namespace orvane::automations
