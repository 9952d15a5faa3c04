#include "http/body_pace.h"

#include <algorithm>

namespace orvane::http {
namespace {

// How long a read waits again, uncounted, while the server has yet to take in what has come.
constexpr Duration kServerBehind = 100ms;

}  // namespace

Duration BodyPace::allowed() const {
  const auto earned = std::chrono::duration<double>(static_cast<double>(received_bytes_) / min_bytes_per_second_);
  return grace_ + std::chrono::duration_cast<Duration>(earned);
}

size_t BodyPace::Read(const Context& ctx, const std::function<size_t(const Context&)>& read,
                      const std::function<bool()>& behind) {
  if (abandoned_) throw Error(ErrBodyTooSlow);
  for (Duration servers{};;) {  // of this wait, the time that is the server's
    // What has come, and the end of the body, are taken even when no time is left to wait.
    const Duration left = std::max(allowed() - waited_, Duration::zero());
    const Instant start = MonotonicNow();
    const auto tally = [&] { waited_ += std::max(MonotonicNow() - start - servers, Duration::zero()); };
    try {
      const size_t received = read(ctx.WithTimeout(left + servers));
      tally();
      received_bytes_ += received;
      return received;
    } catch (const Error& error) {
      tally();
      if (!error.Is(ErrDeadlineExceeded) || ctx.Done() || MonotonicNow() - start < left + servers) throw;
      if (behind && behind()) {
        servers = kServerBehind;
        continue;
      }
      abandoned_ = true;
      throw Error(ErrBodyTooSlow);
    }
  }
}

size_t SlowBodyPlace::Read(const Context& ctx, const BodyPace& pace, const std::function<size_t(const Context&)>& read,
                           const std::function<Duration()>& quiet) {
  if (refused_) throw limits_.NoRoomForSlowBodies();
  const Instant start = MonotonicNow();
  while (!long_call_) {
    Duration allowed = kSlowBody;
    if (upload_) {
      const auto earned = std::chrono::duration<double>(static_cast<double>(pace.received()) / kBriskBodyRate);
      allowed += std::chrono::duration_cast<Duration>(earned);
    }
    const auto left = [&] { return allowed - pace.waited() - (MonotonicNow() - start); };
    // A read that gets its bytes soon is an upload under way, however large, and never one that a newcomer may cut.
    if (const Duration stopping = kStoppedBody - quiet(); left() > Duration::zero() && stopping > Duration::zero()) {
      try {
        return read(ctx.WithTimeout(std::min(left(), stopping)));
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
    // Its time without a place of its own is up: a long call's, or while it keeps coming briskly, an upload's.
    if ((long_call_ = limits_.TryHoldLongCall())) {
      upload_ = nullptr;
    } else if (upload_ || !(upload_ = limits_.TryHoldUpload())) {
      refused_ = true;
      throw limits_.NoRoomForSlowBodies();
    }
  }
  return read(ctx);
}

}  // namespace orvane::http
