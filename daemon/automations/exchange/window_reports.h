// What the tools in agents' windows are shown: outcomes, progress, and a snapshot of each Space. All are short forms,
// since they travel every few seconds. Thread-safe.
#pragma once

#include "automations/catalogue/views.h"

namespace orvane::automations {

class WindowReports {
 public:
  WindowReports(Core& core, Views& views, Progress& progress) : core_(core), views_(views), progress_(progress) {}

  // Of the runs that the node's windows asked for.
  std::vector<api::RunOutcome> Outcomes(const std::string& node_id);
  std::vector<api::RunProgress> WindowProgress(const std::string& node_id);

  // How a run of that Space stands now, ended or not.
  api::RunOutcome AgentRead(const std::string& space, const api::AgentResultRequest& request);

  api::SpaceAutomations SnapshotOf(const std::string& node_space, const std::string& space);

 private:
  void addStepSummary(api::RunOutcome& outcome);

  Core& core_;
  Views& views_;
  Progress& progress_;
};

}  // namespace orvane::automations
