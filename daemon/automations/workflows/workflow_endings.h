// The two ways in which a workflow run ends: it is finished with an outcome, or cancelled. Either way nothing that it
// started is left running. Thread-safe; of a finish and a cancel that race, one takes effect.
#pragma once

#include "automations/workflows/step_log.h"
#include "flow/replay.h"

namespace orvane::automations {

class WorkflowEndings {
 public:
  WorkflowEndings(Core& core, RunEvents& events, StepLog& log) : core_(core), events_(events), log_(log) {}

  void Finish(const Context& ctx, const WorkflowRun& run, const flow::Outcome& outcome);

  // A run that has ended is left as it is.
  void Cancel(const std::string& run_id);

 private:
  std::vector<StepRow> stopSteps(const api::Run& run);
  void forgetLogs(const std::string& run_id);

  Core& core_;
  RunEvents& events_;
  StepLog& log_;
};

}  // namespace orvane::automations
