// Starts the automations that run after another one's run has ended. Thread-safe.
#pragma once

#include "automations/runs/admission.h"

namespace orvane::automations {

class AfterTriggers {
 public:
  AfterTriggers(Core& core, Admission& admission) : core_(core), admission_(admission) {}

  // For a finished run that is neither called nor a test. It is examined in the background; telling twice does no harm.
  void AfterFinished(const api::Run& run);

 private:
  void fireAfter(const api::Run& run);
  void admitAfter(const Record& follower, const api::Trigger& trigger, const api::Run& run, const std::string& source);
  std::string afterChain(api::Run run, const std::string& follower_id);

  Core& core_;
  Admission& admission_;
  std::mutex examining_;  // one run at a time, so that no follower starts twice
};

}  // namespace orvane::automations
