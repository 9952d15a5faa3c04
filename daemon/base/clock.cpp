/*
 * Runs repeated steps and polls until a context ends, with the time taken from a Clock that the
 * caller passes in or, in PollUntil, from the context's own sleep.
 */
#include "base/clock.h"

#include "base/log.h"
#include "base/sync.h"

namespace orvane {

Clock& Clock::Real() {
  static struct : Clock {
    Time Now() const override { return orvane::Now(); }
    Instant Monotonic() const override { return MonotonicNow(); }
    bool Sleep(const Context& ctx, Duration d) override { return ctx.Sleep(d); }
  } clock;
  return clock;
}

void RunEvery(const Context& ctx, Clock& clock, Duration interval, std::string_view name,
              const std::function<void()>& step) {
  // The sleep comes first, so the first step runs one interval after the call.
  while (clock.Sleep(ctx, interval)) {
    if (auto error = Try(step); error && !ctx.Done()) log::Error("loop step failed", "loop", name, "err", *error);
  }
}

void RunEveryWhileBusy(const Context& ctx, Clock& clock, Duration interval, std::string_view name, Wakeup& woken,
                       const std::function<bool()>& busy, const std::function<void()>& step) {
  while (!ctx.Done()) {
    if (!busy() && !woken.Wait(ctx)) return;
    if (!clock.Sleep(ctx, interval)) return;
    if (auto error = Try(step); error && !ctx.Done()) log::Error("loop step failed", "loop", name, "err", *error);
  }
}

bool PollUntil(const Context& ctx, Duration interval, const std::function<bool()>& condition) {
  while (!condition()) {
    // Asks once more after the context ends, so a condition that came true during the last sleep
    // still counts.
    if (!ctx.Sleep(interval)) return condition();
  }
  return true;
}

}  // namespace orvane
