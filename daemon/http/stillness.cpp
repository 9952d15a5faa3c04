#include "http/stillness.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/io.h"
#include "base/log.h"

namespace orvane::http {
namespace {

// How long the thread that sees stops begin sleeps at a time: it runs only when one ends, and does nothing then.
constexpr Duration kNap = 1h;
// A stop that began this long before a read has ended, though the thread that sees it end has not yet run again: the
// reading thread has. A group stop holds every thread within far less.
constexpr Duration kStoodStill = 100ms;
// `left.tv_sec` while no stop has been seen since the last was taken.
constexpr time_t kNoStop = -1;

// The thread that sees stops begin sleeps with its signals blocked, so that no handler ever ends its sleep and the
// kernel starts it again by itself after a stop. But a stop wakes every thread whatever it blocks, and as it wakes this
// one from its sleep the kernel writes what was left of it here: so the stop began when the sleep would have ended,
// less that. It goes on to stop, and nothing of the process runs until the stop ends.
timespec left{kNoStop, 0};
std::atomic<int64_t> nap_ends{0};  // ns of the monotonic clock, no later than the kernel's own end of the sleep
std::atomic<int64_t> ended{0};     // ns of the monotonic clock: when a stop was last seen to end

int64_t count(Instant instant) { return instant.time_since_epoch().count(); }
Instant at(int64_t count) { return Instant(Duration(count)); }

void blockSignals(const char* name) {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), name);
}

// The thread that sees stops end waits, its signals blocked too, on an empty epoll set: unlike a sleep, that wait is
// not started again after a stop but fails with EINTR as the thread runs again, however the stop ended (a SIGCONT, a
// debugger that lets go, a freezer that thaws), and so says when it did.
void watchEnds() {
  blockSignals("stillness end");
  const Fd nothing(::epoll_create1(EPOLL_CLOEXEC));
  if (!nothing) {
    log::Warn("http: stops are seen to end only by reads", "errno", errno);
    return;
  }
  epoll_event event{};
  while (true) {
    if (::epoll_wait(nothing.get(), &event, 1, -1) < 0 && errno == EINTR) ended.store(count(MonotonicNow()));
  }
}

}  // namespace

Stillness& Stillness::Process() {
  // Never destroyed: its threads wait for hours at a time and are not waited for at exit.
  static Stillness& stillness = *new Stillness;
  return stillness;
}

Stillness::Stillness() {
  std::thread(watchEnds).detach();
  std::thread([this] { watch(); }).detach();
}

void Stillness::watch() {
  blockSignals("stillness");
  const timespec nap{std::chrono::duration_cast<std::chrono::seconds>(kNap).count(), 0};
  while (true) {
    {
      auto last = last_.Lock();
      const Instant now = MonotonicNow();
      settle(*last, now);
      std::atomic_ref(left.tv_sec).store(kNoStop);
      nap_ends.store(count(now + kNap));
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, &left);
  }
}

// Under the lock of `last`. A stop that has been seen: taken into `last` once it has ended, and given back while it has
// not, as far as this thread can tell.
std::optional<Stillness::Still> Stillness::settle(std::optional<Still>& last, Instant now) {
  const time_t seconds = std::atomic_ref(left.tv_sec).load();
  if (seconds == kNoStop) return std::nullopt;
  const Duration remaining = std::chrono::seconds(seconds) + Duration(std::atomic_ref(left.tv_nsec).load());
  const Instant began = at(nap_ends.load()) - std::clamp(remaining, Duration(0), kNap);
  const Instant went_on = at(ended.load());
  if (went_on < began && now - began <= kStoodStill) return Still(began, now);
  last = Still(began, went_on >= began ? went_on : now);
  std::atomic_ref(left.tv_sec).store(kNoStop);
  return std::nullopt;
}

std::optional<Stillness::Still> Stillness::Last(Instant now) {
  auto last = last_.Lock();
  if (const auto still = settle(*last, now)) return still;
  return *last;
}

}  // namespace orvane::http
