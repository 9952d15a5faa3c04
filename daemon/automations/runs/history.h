// Reading runs: the lists, one run in full with the end of its log, and the inbox with its read marks. Thread-safe.
#pragma once

#include "automations/runs/node_run.h"
#include "automations/runs/progress.h"

namespace orvane::automations {

class History {
 public:
  History(Core& core, Progress& progress) : core_(core), progress_(progress) {}

  api::ListRunsResponse List(const api::ListRunsRequest& request);
  api::GetRunResponse Get(const Context& ctx, const api::GetRunRequest& request);
  api::MarkRunsReadResponse MarkRead(const api::MarkRunsReadRequest& request);

 private:
  void addWorkflow(api::Run& run);
  std::string logTail(const Context& ctx, const api::Run& run, const std::string& step_id);

  Core& core_;
  Progress& progress_;
};

}  // namespace orvane::automations
