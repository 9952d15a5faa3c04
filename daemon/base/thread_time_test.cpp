#include "base/thread_time.h"

#include <sched.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

constexpr Duration kSpan = 300ms;

// Runs on the processor for `span` without sleeping.
void spin(Duration span) {
  for (const Instant end = MonotonicNow() + span; MonotonicNow() < end;) {
  }
}

// A thread slept through a sleep, and not while it ran or waited for a processor that another thread on the same one
// kept busy.
TEST(ThreadTimes, CountOnlyWhatAThreadSlept) {
  const ThreadTimes before_sleep = ThreadTimes::Now();
  Context().Sleep(kSpan);
  EXPECT_GE(ThreadTimes::Now().SleptSince(before_sleep), kSpan * 9 / 10);

  // This thread and a busy one share a processor, so that this one waits for it about half of the time.
  cpu_set_t one{};
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t before{};
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const Cleanup unpin = [&] { ::sched_setaffinity(0, sizeof before, &before); };
  std::atomic<bool> done = false;
  std::jthread busy([&] {
    ::sched_setaffinity(0, sizeof one, &one);
    while (!done) {
    }
  });
  const ThreadTimes before_spin = ThreadTimes::Now();
  spin(kSpan);
  const ThreadTimes after_spin = ThreadTimes::Now();
  done = true;
  EXPECT_LT(after_spin.SleptSince(before_spin), kSpan / 10);
  EXPECT_GE(after_spin.when() - before_spin.when(), kSpan);
}

}  // namespace
}  // namespace orvane
