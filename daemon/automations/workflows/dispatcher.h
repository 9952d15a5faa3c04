// Decides whether a planned step may start now, and starts it. Thread-safe; called by the task that holds the run's
// claim.
#pragma once

#include "automations/workflows/call_steps.h"
#include "automations/workflows/node_steps.h"

namespace orvane::automations {

class Dispatcher {
 public:
  Dispatcher(Core& core, Capacity& capacity, StepLog& log, NodeSteps& node_steps, CallSteps& call_steps)
      : core_(core), capacity_(capacity), log_(log), node_steps_(node_steps), call_steps_(call_steps) {}

  // One after another, numbered from `seq`. Returns why the last of those that have to wait does, or "".
  std::string Dispatch(const Context& ctx, WorkflowRun& run, const api::Workflow& workflow,
                       std::span<const flow::Action> actions, int seq);

 private:
  struct Obstacle {
    std::string reason;  // empty: none
    bool hopeless = false;
  };

  Obstacle obstacleTo(const flow::Action& action, const UsageLimits& limits, Time deadline);

  Core& core_;
  Capacity& capacity_;
  StepLog& log_;
  NodeSteps& node_steps_;
  CallSteps& call_steps_;
};

}  // namespace orvane::automations
