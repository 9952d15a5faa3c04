// Follows the single runs that are running. Nodes never call back: asking them is how the hub learns that a run has
// ended or is lost, and how it picks its runs up again after a restart. Called by the service's loop.
#pragma once

#include "automations/single/completion.h"
#include "automations/single/run_queue.h"

namespace orvane::automations {

class SingleRuns {
 public:
  SingleRuns(Core& core, Admission& admission, Launcher& launcher, RunQueue& queue, Completion& completion)
      : core_(core), admission_(admission), launcher_(launcher), queue_(queue), completion_(completion) {}

  // Each run is checked in a task of its own, so that a slow node delays only its own.
  void Poll(const Context& ctx);

 private:
  void check(const Context& ctx, api::Run run, bool start_unanswered);
  void requeue(api::Run run);
  void requeueUnrecorded(const api::Run& run);
  void stopIfOverdue(const Context& ctx, const api::Run& run);

  Core& core_;
  Admission& admission_;
  Launcher& launcher_;
  RunQueue& queue_;
  Completion& completion_;
};

}  // namespace orvane::automations
