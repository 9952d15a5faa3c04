/*
 * Asks the nodes how running agents are doing, first for dispatched agent steps of workflows, then
 * for single runs, and records their activity.
 */
#include "automations/runs/live_poll.h"

#include "automations/runs/node_run.h"

namespace orvane::automations {
namespace {

std::optional<api::RunStatus> liveStatus(const Context& ctx, const NodeRun& on_node) {
  api::RunStatus status;
  // A failed call or a final status counts as no news, so one silent node does not end the round
  // and endings are left alone.
  if (Try([&] { status = on_node.Status(ctx); }) || IsFinal(status.state())) return std::nullopt;
  return status;
}

}  // namespace

void LivePoll::Poll(const Context& ctx) {
  for (const api::Run& run : core_.store.runs.RunsIn(RunKind::kWorkflow, api::RUN_STATE_RUNNING)) {
    for (StepRow& row : core_.store.steps.ActiveSteps(run.id())) {
      if (row.step.kind() != api::STEP_KIND_AGENT || !row.dispatched) continue;
      if (const auto status = liveStatus(ctx, NodeRun(core_.host, run, row))) steps_.NoteProgress(row, *status);
    }
  }
  for (const api::Run& run : core_.store.runs.RunsIn(RunKind::kSingle, api::RUN_STATE_RUNNING)) {
    const auto status = liveStatus(ctx, NodeRun(core_.host, run));
    if (status && progress_.SetActivity(run.id(), *status)) events_.EmitRun(run.id());
  }
}

}  // namespace orvane::automations
