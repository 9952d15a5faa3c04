// Turns due times into runs. It keeps no state: what has fired is in the store. Called by the service's loop.
#pragma once

#include "automations/single/launcher.h"

namespace orvane::automations {

class Scheduler {
 public:
  Scheduler(Core& core, Admission& admission, Launcher& launcher)
      : core_(core), admission_(admission), launcher_(launcher) {}

  // Fires each automation's latest due time. Those before it, which passed while the daemon was away, leave no trace.
  void Tick(const Context& ctx);

 private:
  void fire(const Context& ctx, const Record& record, Time now);

  Core& core_;
  Admission& admission_;
  Launcher& launcher_;
};

}  // namespace orvane::automations
