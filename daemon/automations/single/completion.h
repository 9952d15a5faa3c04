// Records the end of a single run as its node reports it: delivers its branch, and queues a retry after a failure of
// the network or of the model's quota. Thread-safe.
#pragma once

#include "automations/single/launcher.h"

namespace orvane::automations {

class Completion {
 public:
  Completion(Core& core, Capacity& capacity, Progress& progress, RunEvents& events, Admission& admission,
             Launcher& launcher)
      : core_(core),
        capacity_(capacity),
        progress_(progress),
        events_(events),
        admission_(admission),
        launcher_(launcher) {}

  // The caller holds the run's claim.
  void Complete(const Context& ctx, api::Run run, const api::RunStatus& status);

 private:
  struct RetryPlan {
    int attempt;
    Time not_before;
  };

  void takeOutcome(const Context& ctx, api::Run& run, const api::RunStatus& status);
  std::optional<RetryPlan> planRetry(const api::Run& failed, const api::Automation& automation);
  std::optional<api::Run> retryLater(api::Run& failed);

  Core& core_;
  Capacity& capacity_;
  Progress& progress_;
  RunEvents& events_;
  Admission& admission_;
  Launcher& launcher_;
};

}  // namespace orvane::automations
