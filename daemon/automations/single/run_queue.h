// Starts queued single runs, oldest first, as slots come free and limits, pauses and retry times pass; gives up on
// those that have waited too long. Thread-safe.
#pragma once

#include "automations/single/launcher.h"

namespace orvane::automations {

// "retry at 10:01:00"
std::string WaitingForRetry(Time not_before);

class RunQueue {
 public:
  RunQueue(Core& core, Capacity& capacity, Progress& progress, RunEvents& events, Admission& admission,
           Launcher& launcher)
      : core_(core),
        capacity_(capacity),
        progress_(progress),
        events_(events),
        admission_(admission),
        launcher_(launcher) {}

  // The launches go on in the background, under `ctx`.
  void StartQueued(const Context& ctx);

 private:
  // What keeps a run from starting although a slot is free.
  struct Obstacle {
    std::string reason;
    api::RunState outcome = api::RUN_STATE_QUEUED;  // or the state in which it ends
  };

  void tryToStart(const Context& ctx, api::Run run, const UsageLimits& limits);
  std::optional<Obstacle> obstacleTo(const api::Run& run, const api::Automation& automation, const UsageLimits& limits);
  void waitSlots(std::span<const api::Run> queued, const std::string& reason);

  Core& core_;
  Capacity& capacity_;
  Progress& progress_;
  RunEvents& events_;
  Admission& admission_;
  Launcher& launcher_;
};

}  // namespace orvane::automations
