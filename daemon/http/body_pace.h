// The pace that a request's body must keep while its handler waits for it. Without one, a client that sends a head and
// then its body a byte at a time holds a connection, a thread and a place under the cap for as long as it likes, and
// never counts as idle. So a body may keep its handler waiting for a grace period, and beyond it only as long as its
// bytes so far would take at a minimum rate: after n bytes, grace + n / rate in all. Only the time spent in a read
// counts, so neither a handler that is slow to read nor a long call whose body has ended is held against the client.
// For the handler's thread.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace orvane::http {

inline constexpr Sentinel ErrBodyTooSlow{"request body came too slowly"};

class BodyPace {
 public:
  BodyPace(Duration grace, uint64_t min_bytes_per_second)
      : grace_(grace), min_bytes_per_second_(min_bytes_per_second) {}

  // Runs `read` with a context that ends when the body has used up its time, and throws ErrBodyTooSlow then, and on
  // every later call. `min_bytes_per_second` must not be 0.
  size_t Read(const Context& ctx, const std::function<size_t(const Context&)>& read);

  // How long reads have waited so far, that under way aside.
  Duration waited() const { return waited_; }

 private:
  Duration allowed() const;

  const Duration grace_;
  const uint64_t min_bytes_per_second_;
  uint64_t received_bytes_ = 0;
  Duration waited_{};
  bool abandoned_ = false;
};

// A body that has kept its handler waiting this long under `pace` may still take hours: from then on it holds
// `long_call`, the place of a long call that `hold` gives, so that slow uploads can never take the room that short
// calls need. Runs `read`, and throws ErrBodyTooSlow when `hold` gives none.
inline constexpr Duration kSlowBody = 1s;
size_t ReadHoldingLongCall(const Context& ctx, const BodyPace& pace, Permit& long_call,
                           const std::function<Permit()>& hold, const std::function<size_t(const Context&)>& read);

}  // namespace orvane::http
