// The source of time for loops and schedules, so that tests can drive it (base/testing/fake_clock.h). Thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"

namespace orvane {

class Wakeup;

class Clock {
 public:
  static Clock& Real();

  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual Instant Monotonic() const = 0;

  // False when `ctx` ended first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;

  int64_t NowMs() const { return UnixMs(Now()); }
};

// Calls `step` after each `interval` until `ctx` ends. What a step throws is logged under `name`; the loop goes on.
void RunEvery(const Context& ctx, Clock& clock, Duration interval, std::string_view name,
              const std::function<void()>& step);

// As RunEvery, but while `busy()` says that there is nothing to look at, it waits for `woken` rather than for the
// clock, so that an idle loop wakes nothing; the step after a wake comes an `interval` later.
void RunEveryWhileBusy(const Context& ctx, Clock& clock, Duration interval, std::string_view name, Wakeup& woken,
                       const std::function<bool()>& busy, const std::function<void()>& step);

// Asks `condition` now and after each `interval`. False when `ctx` ended before it held.
bool PollUntil(const Context& ctx, Duration interval, const std::function<bool()>& condition);

}  // namespace orvane
