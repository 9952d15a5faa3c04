// The pace that a request's body must keep while its handler waits for it. Without one, a client that sends a head and
// then its body a byte at a time holds a connection, a thread and a place under the cap for as long as it likes, and
// never counts as idle. So a body may keep its handler waiting for a grace period, and beyond it only as long as its
// bytes so far would take at a minimum rate: after n bytes, grace + n / rate in all. Only the time that a read's thread
// slept waiting for the client's bytes counts (base/thread_time.h), so neither a handler that is slow to read, nor a
// long call whose body has ended, nor a server that is slow to read them is held against the client: a thread that a
// loaded machine kept waiting for a processor, code that runs slowly (a sanitizer's), a process that stood still. Each
// read is of the handler's thread.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "http/connection_limits.h"

namespace orvane::http {

inline constexpr Sentinel ErrBodyTooSlow{"request body came too slowly"};

class BodyPace {
 public:
  BodyPace(Duration grace, uint64_t min_bytes_per_second)
      : grace_(grace), min_bytes_per_second_(min_bytes_per_second) {}

  // Runs `read` with a context that ends when the body has used up its time, and throws ErrBodyTooSlow then, and on
  // every later call. `min_bytes_per_second` must not be 0. While `behind` says that bytes have come which the server
  // has not taken in yet, as when the thread that reads an HTTP/2 connection is busy starting the handlers of many
  // streams, the time is the server's and not the body's: the read goes on waiting.
  size_t Read(const Context& ctx, const std::function<size_t(const Context&)>& read,
              const std::function<bool()>& behind = nullptr);

  // How long the client has kept reads waiting so far, that under way aside.
  Duration waited() const { return waited_; }
  uint64_t received() const { return received_bytes_; }

 private:
  Duration allowed() const;

  const Duration grace_;
  const uint64_t min_bytes_per_second_;
  uint64_t received_bytes_ = 0;
  Duration waited_{};
  bool abandoned_ = false;
};

// A body that has kept its handler waiting this long under `pace` may still take hours: from then on it holds the place
// of a long call, so that slow uploads can never take the room that short calls need. Where every such place is held,
// it may hold one of the few places of uploads under way instead (ConnectionLimits::TryHoldUpload) for as long as it
// keeps coming at kBriskBodyRate or faster: once it has kept its handler waiting kSlowBody beyond what its bytes so far
// would take at that rate, it needs a long call's place after all. Until it holds either, while a read has waited
// kStoppedBody or longer, its connection is one that a newcomer may ask to close when none is idle, and so is that of
// an upload whose body stops while it holds an upload's place: so however many bodies come at once, each holds the
// rest of the room of short calls only until the next connection needs it. A body that finds no place when it needs
// one, or whose connection was asked to close as it waited, loses its request with resource_exhausted, which says that
// the refusal is for now; every later read fails the same.
inline constexpr Duration kSlowBody = 1s;
// A body that comes at this rate or faster is an upload under way, however large, and not a slow one: a client on a
// loaded machine or a slow link sends a large body in pieces with pauses between them that add up to seconds, and over
// HTTP/2 it may send only as far as the stream's window lets it, and waits for each window's round trip. It may take
// minutes all the same, and so holds a place of its own meanwhile.
inline constexpr uint64_t kBriskBodyRate = MiB;  // in bytes a second
// A read that has waited this long for the next bytes of a body finds it stopped, for now: only then may a newcomer
// ask its connection to close. Where the client is known to have sent nothing for a while before the read began, as
// one that sat in the listener's queue behind a flood has, that while counts too.
inline constexpr Duration kStoppedBody = 200ms;
// Until a client has sent this much, neither the system's window nor the protocol's can have held it back: one that
// sends nothing has stopped of its own accord.
inline constexpr size_t kUnheldBytes = 8 * KiB;

class SlowBodyPlace {
 public:
  // `trickle` is told when a read begins to wait without a long call's place and when it ends; `cut` ends when the
  // connection is asked to close for it.
  SlowBodyPlace(ConnectionLimits& limits, std::function<void(bool)> trickle, Context cut)
      : limits_(limits), trickle_(std::move(trickle)), cut_(std::move(cut)) {}

  // `quiet` says how long the client has sent nothing while nothing of the server's held it back, or zero.
  size_t Read(const Context& ctx, const BodyPace& pace, const std::function<size_t(const Context&)>& read,
              const std::function<Duration()>& quiet);

 private:
  ConnectionLimits& limits_;
  const std::function<void(bool)> trickle_;
  const Context cut_;
  Permit long_call_;  // once the body has come slowly
  Permit upload_;  // until then, once it has kept its handler waiting kSlowBody while every long call's place is held
  bool refused_ = false;
};

}  // namespace orvane::http
