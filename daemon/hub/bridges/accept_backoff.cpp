/*
 * Accepts connections one after another and sleeps between failures, keeping only the start of the
 * current streak and the last pause.
 */
#include "hub/bridges/accept_backoff.h"

namespace orvane::hub {

std::optional<Error> AcceptWithBackoff(const Context& ctx, Clock& clock, const AcceptBackoff& backoff,
                                       const AcceptCall& accept, const std::function<void(Socket)>& serve) {
  std::optional<Instant> failing;  // since when every accept has failed
  Duration delay{};
  while (!ctx.Done()) {
    std::optional<Socket> client;
    if (auto error = Try([&] { client = accept(ctx); })) {
      if (ctx.Done()) break;  // the listener was closed under it
      const Instant now = clock.Monotonic();
      if (!failing) failing = now;
      if (now - *failing >= backoff.give_up) return error;
      // Doubling zero gives zero, which the clamp lifts to `min`; by default 50 ms, 100 ms and so
      // on up to 1 s.
      delay = std::clamp(2 * delay, backoff.min, backoff.max);
      if (!clock.Sleep(ctx, delay)) break;
      continue;
    }
    if (!client) break;
    failing.reset();
    delay = {};
    // Runs inside the loop, so the next accept waits until it returns.
    serve(std::move(*client));
  }
  return std::nullopt;
}

}  // namespace orvane::hub
