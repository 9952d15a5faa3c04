// Keeps what clients see of working agents fresh between the engine's polls. It only records progress, and never moves
// a run or a step to another state. Called by one loop of the service.
#pragma once

#include "automations/workflows/step_log.h"

namespace orvane::automations {

class LivePoll {
 public:
  LivePoll(Core& core, Progress& progress, RunEvents& events, StepLog& steps)
      : core_(core), progress_(progress), events_(events), steps_(steps) {}

  void Poll(const Context& ctx);

 private:
  Core& core_;
  Progress& progress_;
  RunEvents& events_;
  StepLog& steps_;
};

}  // namespace orvane::automations
