// The accept loop of a forward's listener, which waits out failures to accept and gives up on a listener that keeps
// failing. Time passes on the clock that the caller gives, so that tests can drive it. Called on the forward's task.
#pragma once

#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"

namespace orvane::hub {

inline constexpr Duration kAcceptBackoffMin = 50ms, kAcceptBackoffMax = 1s, kAcceptGiveUp = 30s;

// After each failure the pause doubles, from `min` to `max`; a streak of failures that has lasted `give_up` ends the
// loop. A connection accepted ends the streak.
struct AcceptBackoff {
  Duration min = kAcceptBackoffMin;
  Duration max = kAcceptBackoffMax;
  Duration give_up = kAcceptGiveUp;
};

using AcceptCall = std::function<std::optional<Socket>(const Context&)>;

// Hands every connection that `accept` returns to `serve` until `ctx` ends (then nothing) or until accepting has failed
// without a break for `backoff.give_up` (then the last failure).
std::optional<Error> AcceptWithBackoff(const Context& ctx, Clock& clock, const AcceptBackoff& backoff,
                                       const AcceptCall& accept, const std::function<void(Socket)>& serve);

}  // namespace orvane::hub
