// Starting and stopping runs of either kind at someone's request. Thread-safe.
#pragma once

#include "automations/single/launcher.h"
#include "automations/workflows/workflow_endings.h"

namespace orvane::automations {

class RunControl {
 public:
  RunControl(Core& core, Admission& admission, RunEvents& events, Launcher& launcher, WorkflowEndings& workflows)
      : core_(core), admission_(admission), events_(events), launcher_(launcher), workflows_(workflows) {}

  // A single run that gets a slot is started before this returns.
  api::Run RunByHand(const api::RunAutomationRequest& request);

  // A run that has ended is left as it is.
  void Cancel(const std::string& run_id);

  // A workflow run finishes what is running and starts nothing more.
  void Drain(const std::string& run_id);

  // These only log their failures.
  void CancelAutomation(const std::string& automation_id);
  void CancelWorkspace(const std::string& workspace_id);
  void SkipQueued(const std::string& automation_id, std::string_view reason);
  void CleanupNodeRuns(std::vector<api::Run> runs);  // in the background, their worktrees too

 private:
  void cancelAll(const std::function<std::vector<api::Run>()>& list);

  Core& core_;
  Admission& admission_;
  RunEvents& events_;
  Launcher& launcher_;
  WorkflowEndings& workflows_;
};

}  // namespace orvane::automations
