#include "automations/workflows/workflow_endings.h"

#include "agents/transcript/counts.h"
#include "automations/delivery/run_delivery.h"
#include "automations/runs/node_run.h"

namespace orvane::automations {
namespace {

void takeTotals(api::Run& run, std::span<const StepRow> rows) {
  for (const StepRow& row : rows) {
    const api::StepRun& step = row.step;
    run.set_commits(std::max(run.commits(), row.commits));
    if (step.kind() == api::STEP_KIND_CALL) continue;  // the child run has its own totals
    run.set_cost_usd(run.cost_usd() + step.cost_usd());
    run.set_input_tokens(agents::Sum({run.input_tokens(), step.input_tokens()}));
    run.set_output_tokens(agents::Sum({run.output_tokens(), step.output_tokens()}));
    if (step.kind() != api::STEP_KIND_AGENT || step.agent_session_id().empty()) continue;
    run.set_agent_session_id(step.agent_session_id());
    run.set_cwd(step.cwd());
  }
}

std::string lastAgentOutput(std::span<const StepRow> rows) {
  const StepRow* last = nullptr;
  for (const StepRow& row : rows) {
    const bool answered = row.step.kind() == api::STEP_KIND_AGENT && row.step.state() == api::RUN_STATE_SUCCEEDED &&
                          !IsBlank(row.answer());
    if (answered && (!last || row.step.finished_at_ms() >= last->step.finished_at_ms())) last = &row;
  }
  return last ? last->answer() : "";
}

}  // namespace

void WorkflowEndings::Finish(const Context& ctx, const WorkflowRun& workflow, const flow::Outcome& outcome) {
  api::Run run = workflow.run;
  const std::vector<StepRow> rows = stopSteps(run);
  takeTotals(run, rows);
  const std::string output = outcome.ok && IsBlank(outcome.output) ? lastAgentOutput(rows) : outcome.output;
  run.set_output(EllipsizeBytes(output, kOutputMaxBytes));
  run.set_result_text(EllipsizeBytes(!outcome.ok && output.empty() ? outcome.reason : output, kResultMaxBytes));
  run.set_finished_at_ms(core_.clock.NowMs());
  run.set_state(outcome.ok ? api::RUN_STATE_SUCCEEDED : api::RUN_STATE_FAILED);
  if (outcome.ok) DeliverRun(ctx, core_, run);
  const bool both = !outcome.reason.empty() && !run.reason().empty();
  run.set_reason(outcome.reason + (both ? " · " : "") + run.reason());

  if (!core_.store.runs.UpdateRun(run, api::RUN_STATE_RUNNING)) return;
  events_.Emit(run);
  if (!workflow.called() && workflow.mode != api::AUTOMATION_MODE_CHANGES_CODE && HasDispatched(rows)) {
    // The node's own sweep catches what this misses.
    if (!Try([&] { NodeRun(core_.host, run).Cleanup(ctx); })) forgetLogs(run.id());
  }
}

void WorkflowEndings::Cancel(const std::string& run_id) {
  const auto run = core_.store.runs.End(run_id, api::RUN_STATE_CANCELLED, kCancelled, core_.clock.NowMs(),
                                        {api::RUN_STATE_QUEUED, api::RUN_STATE_RUNNING});
  if (!run) return;
  events_.Emit(*run);
  stopSteps(*run);
}

// The node removed them; their tails stay.
void WorkflowEndings::forgetLogs(const std::string& run_id) {
  log::TryOrWarn([&] { core_.store.runs.ForgetLogPaths(run_id); }, "automations: путь лога прогона не забыт", "run",
                 run_id);
}

// Returns all the run's rows, none of them running.
std::vector<StepRow> WorkflowEndings::stopSteps(const api::Run& run) {
  std::vector<StepRow> rows = core_.store.steps.RunSteps(run.id());
  for (StepRow& row : rows) {
    if (!row.running()) continue;
    if (row.step.kind() == api::STEP_KIND_CALL) {
      Cancel(row.step.child_run_id());
    } else if (row.dispatched) {
      Try([&] { NodeRun(core_.host, run, row).Stop(); });
    }
    log_.Cancel(row);
  }
  return rows;
}

}  // namespace orvane::automations
