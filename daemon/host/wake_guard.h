// Notices afterwards that the host slept, by how far the wall clock ran ahead of the monotonic one, and tells timed
// work to wait a little after a wake. Thread-safe; the hub owns the one that automations and the team share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"

namespace orvane::host {

inline constexpr Duration kWakeSettleWindow = 120s;
inline constexpr Duration kSleepGapThreshold = 10s;

struct PowerSnapshot {
  Time wall;
  Duration mono{};
  bool dark_wake = false;                // awake for background maintenance only
  Time kernel_wake_at, kernel_sleep_at;  // where the system reports them
};
using PowerState = std::function<PowerSnapshot()>;

class WakeGuard {
 public:
  explicit WakeGuard(const Clock& clock = Clock::Real());
  explicit WakeGuard(PowerState power);

  void Observe();

  // Observes, then says why timed work should wait, if it should.
  std::optional<std::string> Deferring();

  // The recorded sleep between two times. These take no observation.
  Duration SleepDuration(Time from, Time to) const;
  bool SleptDuring(Time from, Time to) const { return SleepDuration(from, to) > 0s; }
  std::vector<std::pair<int64_t, int64_t>> SleepSpansMs(Time from, Time to) const;

 private:
  struct Span {
    Time start, end;
  };
  struct State {
    std::optional<PowerSnapshot> previous;
    Time last_wake;
    std::vector<Span> spans;  // sorted, never touching

    void Observe(const PowerSnapshot& now);
    void Record(Span span);
  };

  std::vector<Span> clipped(Time from, Time to) const;

  const PowerState power_;
  Guarded<State> state_;
};

// Marks a failure's text as caused by a sleep, once.
std::string SleepInterruptedReason(std::string_view text);
bool IsSleepInterrupted(std::string_view text);

}  // namespace orvane::host
