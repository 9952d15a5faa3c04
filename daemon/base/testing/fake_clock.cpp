/*
 * Sleepers block on one condition until Advance moves the monotonic time to their due instant or
 * their context ends.
 */
#include "base/testing/fake_clock.h"

#include "base/testing/testing.h"

namespace orvane {

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  auto state = state_.Lock();
  // Capped, as adding Duration::max() would overflow: such a sleep is due at Instant::max().
  const Instant due = state->monotonic + std::min(d, Instant::max() - state->monotonic);
  const auto self = state->sleepers.insert(due);
  changed_.NotifyAll();
  changed_.Wait(ctx, state, [&] { return state->monotonic >= due; });
  state->sleepers.erase(self);
  return !ctx.Done();
}

void FakeClock::Advance(Duration d) {
  auto state = state_.Lock();
  state->wall += d;
  state->monotonic += d;
  changed_.NotifyAll();
}

bool FakeClock::WaitForSleepers(size_t count) {
  auto state = state_.Lock();
  return changed_.Wait(Patiently(), state, [&] {
    // Sleeps already due are skipped, though their threads may not have woken to erase them.
    return std::distance(state->sleepers.upper_bound(state->monotonic), state->sleepers.end()) >= std::ptrdiff_t(count);
  });
}

}  // namespace orvane
