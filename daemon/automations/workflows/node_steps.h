// Agent, shell and merge steps, each of which is a run of its own on the node that the workflow run is pinned to.
// Thread-safe; called by the task that holds the workflow run's claim.
#pragma once

#include "automations/runs/capacity.h"
#include "automations/workflows/step_log.h"
#include "flow/replay.h"

namespace orvane::automations {

class NodeSteps {
 public:
  NodeSteps(Core& core, Capacity& capacity, StepLog& log) : core_(core), capacity_(capacity), log_(log) {}

  // For a row that has just been stored. When `ctx` ends before the row is marked as sent, it stays undispatched, to be
  // planned again.
  void Launch(const Context& ctx, WorkflowRun& run, StepRow& row, const flow::Action& action);

  // For a running row, which is brought up to date. True when the node has no record of a start that it never
  // answered for: the row is then to be launched again, under its own id, so that the node starts it at most once.
  bool Poll(const Context& ctx, const WorkflowRun& run, StepRow& row);

  // Removes a row whose start the node has not recorded, to be planned again if the run still wants it.
  void Drop(const StepRow& row);

 private:
  bool pin(WorkflowRun& run, const std::string& node_id);
  api::RunSpec stepSpec(const WorkflowRun& run, const StepRow& row, const flow::Action& action);
  void noteStarted(const WorkflowRun& run, StepRow& row, const api::RunStatus& status);
  // The node has answered for the step's start, or for the step.
  void noteAnswered(StepRow& row);
  void takeResult(StepRow& row, const api::RunStatus& status);

  Core& core_;
  Capacity& capacity_;
  StepLog& log_;
};

}  // namespace orvane::automations
