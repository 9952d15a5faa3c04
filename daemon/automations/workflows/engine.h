// Moves workflow runs on. It keeps nothing between polls: a run's row and its step log are its whole state, so a hub
// that restarts resumes every run where it stood. Called by the service's loop.
#pragma once

#include "automations/workflows/dispatcher.h"

namespace orvane::automations {

class Engine {
 public:
  Engine(Core& core, Admission& admission, RunEvents& events, NodeSteps& node_steps, CallSteps& call_steps,
         Dispatcher& dispatcher, WorkflowEndings& endings)
      : core_(core),
        admission_(admission),
        events_(events),
        node_steps_(node_steps),
        call_steps_(call_steps),
        dispatcher_(dispatcher),
        endings_(endings) {}

  // Each run advances in a task of its own. One whose last task is still at work is left alone.
  void AdvanceWorkflows(const Context& ctx);

 private:
  void advance(const Context& ctx, const std::string& run_id);
  void relaunch(const Context& ctx, WorkflowRun& run, std::span<StepRow> unrecorded,
                std::vector<flow::Action>& actions);
  bool overdue(const WorkflowRun& run, const api::Workflow& workflow, std::span<const StepRow> rows) const;

  Core& core_;
  Admission& admission_;
  RunEvents& events_;
  NodeSteps& node_steps_;
  CallSteps& call_steps_;
  Dispatcher& dispatcher_;
  WorkflowEndings& endings_;
};

}  // namespace orvane::automations
