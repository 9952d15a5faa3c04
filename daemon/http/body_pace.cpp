#include "http/body_pace.h"

#include <algorithm>

#include "base/thread_time.h"
#include "http/stillness.h"

namespace orvane::http {
namespace {

// How long a read waits again, uncounted, while the server has yet to take in what has come.
constexpr Duration kServerBehind = 100ms;
// The least that a read waits again for the rest of its client's time, so that each wait sleeps.
constexpr Duration kLeastWait = 1ms;

// What of a wait on the calling thread was the client's: the time the thread slept, less a stop of the whole process
// (a debugger's, a SIGSTOP), through which it sleeps too though the client's bytes may have been there all along.
class ClientWait {
 public:
  Duration elapsed() const {
    const ThreadTimes now = ThreadTimes::Now();
    Duration slept = now.SleptSince(start_);
    if (const auto still = Stillness::Process().Last(now.when())) {
      const Duration stood = std::min(still->second, now.when()) - std::max(still->first, start_.when());
      if (stood > Duration::zero()) slept = std::max(slept - stood, Duration::zero());
    }
    return slept;
  }

 private:
  const ThreadTimes start_ = ThreadTimes::Now();
};

// Runs `read` until it returns, or fails other than by the deadline of `budget`, or its client has kept it waiting that
// long: a deadline that comes while part of the time was the server's (its thread waited for a processor, or ran
// slowly, or the process stood still) is put off by that part. Adds the client's time to `waited`; throws the read's
// own deadline once the budget is spent, and what has come is taken even when none of it is left.
size_t readWithin(const Context& ctx, Duration budget, Duration& waited,
                  const std::function<size_t(const Context&)>& read) {
  // What has come already is taken without a look at the thread's clocks, which costs some microseconds: most bodies
  // come whole with their heads, and a large one in pieces that wait unread.
  try {
    return read(ctx.WithTimeout(Duration::zero()));
  } catch (const Error& error) {
    if (!error.Is(ErrDeadlineExceeded) || ctx.Done() || budget <= Duration::zero()) throw;
  }
  const ClientWait wait;
  Duration used{};  // one reading for both the test and the tally, since the kernel's account moves in steps
  const Cleanup tally = [&] { waited += used; };
  while (true) {
    const Duration timeout = std::max(budget - used, kLeastWait);
    const Instant start = MonotonicNow();
    try {
      const size_t received = read(ctx.WithTimeout(timeout));
      used = wait.elapsed();
      return received;
    } catch (const Error& error) {
      used = wait.elapsed();
      // Another's deadline, as one for the whole body, or the caller's.
      if (!error.Is(ErrDeadlineExceeded) || ctx.Done() || MonotonicNow() - start < timeout) throw;
      if (used >= budget) throw;
    }
  }
}

}  // namespace

Duration BodyPace::allowed() const {
  const auto earned = std::chrono::duration<double>(static_cast<double>(received_bytes_) / min_bytes_per_second_);
  return grace_ + std::chrono::duration_cast<Duration>(earned);
}

size_t BodyPace::Read(const Context& ctx, const std::function<size_t(const Context&)>& read,
                      const std::function<bool()>& behind) {
  if (abandoned_) throw Error(ErrBodyTooSlow);
  for (Duration servers{};;) {  // of this wait, the time that is the server's
    const Duration left = std::max(allowed() - waited_, Duration::zero());
    Duration waited{};
    const auto tally = [&] { waited_ += std::max(waited - servers, Duration::zero()); };
    try {
      const size_t received = readWithin(ctx, left + servers, waited, read);
      tally();
      received_bytes_ += received;
      return received;
    } catch (const Error& error) {
      tally();
      if (!error.Is(ErrDeadlineExceeded) || ctx.Done() || waited < left + servers) throw;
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
  Duration waited{};  // by this read, the client's time
  while (!long_call_) {
    Duration allowed = kSlowBody;
    if (upload_) {
      const auto earned = std::chrono::duration<double>(static_cast<double>(pace.received()) / kBriskBodyRate);
      allowed += std::chrono::duration_cast<Duration>(earned);
    }
    const auto left = [&] { return allowed - pace.waited() - waited; };
    // A read that gets its bytes soon is an upload under way, however large, and never one that a newcomer may cut.
    if (const Duration stopping = kStoppedBody - quiet(); left() > Duration::zero() && stopping > Duration::zero()) {
      try {
        return readWithin(ctx, std::min(left(), stopping), waited, read);
      } catch (const Error& error) {
        if (!error.Is(ErrDeadlineExceeded) || ctx.Done()) throw;
      }
    }
    if (const Duration rest = left(); rest > Duration::zero()) {
      const CancelScope or_cut(ctx, cut_);
      trickle_(true);
      const Cleanup done = [&] { trickle_(false); };
      try {
        return readWithin(or_cut.context(), rest, waited, read);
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
