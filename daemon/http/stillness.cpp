#include "http/stillness.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace orvane::http {
namespace {

// How long the watching thread sleeps at a time: it runs only when one ends, and does nothing then.
constexpr Duration kNap = 1h;
// A stop that began this long before a thread of the process runs again has ended, whether or not a SIGCONT said so: a
// debugger that lets go, or a freezer that thaws, sends none. A group stop holds every thread within far less.
constexpr Duration kStoodStill = 100ms;
// `left.tv_sec` while no stop has been seen since the last was taken.
constexpr time_t kNoStop = -1;

// The watching thread sleeps with its signals blocked, so that no handler ever ends its sleep and the kernel starts it
// again by itself after a stop. But a stop wakes every thread whatever it blocks, and as it wakes this one from its
// sleep the kernel writes what was left of it here: so the stop began when the sleep would have ended, less that. It
// goes on to stop, and nothing of the process runs until the stop ends.
timespec left{kNoStop, 0};
std::atomic<int64_t> nap_ends{0};   // ns of the monotonic clock, no later than the kernel's own end of the sleep
std::atomic<int64_t> continued{0};  // ns of the monotonic clock: when a SIGCONT was last handled

int64_t count(Instant instant) { return instant.time_since_epoch().count(); }
Instant at(int64_t count) { return Instant(Duration(count)); }

// Async-signal-safe: a read of the clock and an atomic store.
void noteContinued(int) {
  const int saved = errno;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  continued.store(now.tv_sec * 1'000'000'000 + now.tv_nsec);
  errno = saved;
}

}  // namespace

Stillness& Stillness::Process() {
  // Never destroyed: its thread sleeps for an hour at a time and is not waited for at exit.
  static Stillness& stillness = *new Stillness;
  return stillness;
}

Stillness::Stillness() {
  struct sigaction action {};
  action.sa_handler = noteContinued;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGCONT, &action, nullptr);
  std::thread([this] { watch(); }).detach();
}

void Stillness::watch() {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), "stillness");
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
  const Instant went_on = at(continued.load());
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
