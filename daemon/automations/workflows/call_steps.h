// Call steps, which run another automation of the Space as a child workflow run on the hub and wait for its end.
// Thread-safe; called by the task that holds the calling run's claim.
#pragma once

#include "automations/runs/admission.h"
#include "automations/workflows/workflow_endings.h"

namespace orvane::automations {

class CallSteps {
 public:
  CallSteps(Core& core, Admission& admission, StepLog& log, WorkflowEndings& endings)
      : core_(core), admission_(admission), log_(log), endings_(endings) {}

  // For a row that has just been stored. A call that cannot be made fails the step.
  void Start(const WorkflowRun& run, StepRow& row, const flow::Action& action);

  // For a running row, which is brought up to date.
  void Poll(StepRow& row);

 private:
  Record findCallee(const WorkflowRun& run, const std::string& name);
  void checkChain(api::Run caller, const api::Automation& callee, const std::string& name);
  api::Run admitChild(const WorkflowRun& run, const StepRow& row, const flow::Action& action);

  Core& core_;
  Admission& admission_;
  StepLog& log_;
  WorkflowEndings& endings_;
};

}  // namespace orvane::automations
