#include "automations/workflows/step_log.h"

#include "automations/runs/node_run.h"

namespace orvane::automations {

bool StepLog::Insert(const StepRow& row) {
  bool inserted = false;
  log::TryOrWarn([&] { inserted = core_.store.steps.InsertStep(row); }, "automations: шаг не записан", "run",
                 row.run_id, "path", row.step.path());
  if (inserted) events_.EmitStep(row);
  return inserted;
}

void StepLog::NoteProgress(StepRow& row, const api::RunStatus& status) {
  api::StepRun& step = row.step;
  TakeWhereabouts(step, status);
  if (step.activity() != status.activity()) step.set_activity_at_ms(core_.clock.NowMs());
  step.set_activity(status.activity());
  step.set_tool_calls(status.tool_calls());
  if (core_.store.steps.ProgressStep(step)) events_.EmitStep(row);
}

void StepLog::Finish(StepRow& row) {
  row.step.set_output(EllipsizeBytes(row.answer(), kResultMaxBytes));
  bool finished = false;
  log::TryOrWarn([&] { finished = core_.store.steps.FinishStep(row); }, "automations: итог шага не записан", "step",
                 row.step.id());
  if (finished) events_.EmitStep(row);
}

void StepLog::end(StepRow& row, api::RunState state, const std::string& error) {
  row.step.set_state(state);
  row.step.set_error(error);
  row.step.set_finished_at_ms(core_.clock.NowMs());
  Finish(row);
}

bool StepLog::LaunchOverdue(const StepRow& row) const {
  return core_.clock.Now() - FromUnixMs(row.step.started_at_ms()) >= kLaunchTimeout;
}

bool HasDispatched(std::span<const StepRow> rows) {
  return std::ranges::any_of(
      rows, [](const StepRow& row) { return row.dispatched && row.step.kind() != api::STEP_KIND_CALL; });
}

}  // namespace orvane::automations
