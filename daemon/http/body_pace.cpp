#include "http/body_pace.h"

#include <algorithm>

namespace orvane::http {

Duration BodyPace::allowed() const {
  const auto earned = std::chrono::duration<double>(static_cast<double>(received_bytes_) / min_bytes_per_second_);
  return grace_ + std::chrono::duration_cast<Duration>(earned);
}

size_t BodyPace::Read(const Context& ctx, const std::function<size_t(const Context&)>& read) {
  if (abandoned_) throw Error(ErrBodyTooSlow);
  // What has come, and the end of the body, are taken even when no time is left to wait.
  const Duration left = std::max(allowed() - waited_, Duration::zero());
  const Instant start = MonotonicNow();
  const Cleanup tally = [&] { waited_ += MonotonicNow() - start; };
  try {
    const size_t received = read(ctx.WithTimeout(left));
    received_bytes_ += received;
    return received;
  } catch (const Error& error) {
    if (!error.Is(ErrDeadlineExceeded) || ctx.Done() || MonotonicNow() - start < left) throw;
    abandoned_ = true;
    throw Error(ErrBodyTooSlow);
  }
}

size_t SlowBodyPlace::Read(const Context& ctx, const BodyPace& pace,
                           const std::function<size_t(const Context&)>& read) {
  if (refused_) throw limits_.NoRoomForSlowBodies();
  if (long_call_) return read(ctx);
  const Instant start = MonotonicNow();
  const auto left = [&] { return kSlowBody - pace.waited() - (MonotonicNow() - start); };
  // A read that gets its bytes soon is an upload under way, however large, and never one that a newcomer may cut.
  if (left() > Duration::zero()) {
    try {
      return read(ctx.WithTimeout(std::min(left(), kStoppedBody)));
    } catch (const Error& error) {
      if (!error.Is(ErrDeadlineExceeded) || ctx.Done()) throw;
    }
  }
  if (const Duration rest = left(); rest > Duration::zero()) {
    const CancelScope or_cut(ctx, cut_);
    trickle_(true);
    const Cleanup done = [&] { trickle_(false); };
    try {
      return read(or_cut.context().WithTimeout(rest));
    } catch (const Error& error) {
      if (ctx.Done()) throw;
      if (cut_.Done()) {
        refused_ = true;
        throw limits_.NoRoomForSlowBodies();
      }
      if (!error.Is(ErrDeadlineExceeded)) throw;
    }
  }
  if (!(long_call_ = limits_.TryHoldLongCall())) {
    refused_ = true;
    throw limits_.NoRoomForSlowBodies();
  }
  return read(ctx);
}

}  // namespace orvane::http
