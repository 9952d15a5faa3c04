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

size_t ReadHoldingLongCall(const Context& ctx, const BodyPace& pace, Permit& long_call,
                           const std::function<Permit()>& hold, const std::function<size_t(const Context&)>& read) {
  if (long_call) return read(ctx);
  if (const Duration left = kSlowBody - pace.waited(); left > Duration::zero()) {
    try {
      return read(ctx.WithTimeout(left));
    } catch (const Error& error) {
      if (!error.Is(ErrDeadlineExceeded) || ctx.Done()) throw;
    }
  }
  if (!(long_call = hold())) throw Error(ErrBodyTooSlow);
  return read(ctx);
}

}  // namespace orvane::http
