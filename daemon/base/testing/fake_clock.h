// A clock that moves only when the test says so. Thread-safe.
#pragma once

#include <set>

#include "base/sync.h"

namespace orvane {

class FakeClock : public Clock {
 public:
  // By default on a Monday noon, 2026-01-05T12:00:00Z.
  explicit FakeClock(Time start = FromUnixSeconds(1'767'614'400)) : state_({.wall = start}) {}

  Time Now() const override { return state_.Lock()->wall; }
  Instant Monotonic() const override { return state_.Lock()->monotonic; }
  bool Sleep(const Context& ctx, Duration d) override;

  // Moves both clocks, and wakes the sleeps that are due.
  void Advance(Duration d);

  // Moves only the wall clock, as a sleep of the host does.
  void Set(Time wall) { state_.Lock()->wall = wall; }

  // Until that many threads are in a sleep that is not yet due: after Advance, until the loops have done their step.
  [[nodiscard]] bool WaitForSleepers(size_t count = 1);

 private:
  struct State {
    Time wall;
    Instant monotonic = Instant(24h);
    std::multiset<Instant> sleepers;
  };
  Guarded<State> state_;
  Condition changed_;
};

}  // namespace orvane
