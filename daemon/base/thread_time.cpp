#include "base/thread_time.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/io.h"

namespace orvane {
namespace {

// The kernel's account of the calling thread: the nanoseconds it ran, then those it waited to run, then how many times
// it ran. Opened anew at each reading, so that no thread holds a descriptor beyond those its connection is counted for.
// Its first figure moves only when the thread stops or the clock ticks, so what the thread ran comes from its own
// clock.
constexpr const char* kSchedStat = "/proc/thread-self/schedstat";

std::optional<Duration> queuedSoFar() {
  const Fd file(::open(kSchedStat, O_RDONLY | O_CLOEXEC));
  char text[96];
  const ssize_t size = file ? ::read(file.get(), text, sizeof text) : -1;
  if (size <= 0) return std::nullopt;
  const std::string_view figures(text, static_cast<size_t>(size));
  const size_t gap = figures.find(' ');
  uint64_t queued_ns = 0;
  if (gap == std::string_view::npos ||
      std::from_chars(figures.data() + gap + 1, figures.data() + figures.size(), queued_ns).ec != std::errc()) {
    return std::nullopt;
  }
  return Duration(queued_ns);
}

std::optional<Duration> ranSoFar() {
  timespec cpu{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) return std::nullopt;
  return std::chrono::seconds(cpu.tv_sec) + Duration(cpu.tv_nsec);
}

}  // namespace

ThreadTimes ThreadTimes::Now() {
  ThreadTimes times;
  const auto queued = queuedSoFar();
  const auto ran = ranSoFar();
  times.when_ = MonotonicNow();
  times.knows_queued_ = queued.has_value();
  times.knows_ran_ = ran.has_value();
  times.queued_ = queued.value_or(Duration{});
  times.ran_ = ran.value_or(Duration{});
  return times;
}

Duration ThreadTimes::SleptSince(const ThreadTimes& earlier) const {
  const Duration passed = std::max(when_ - earlier.when_, Duration::zero());
  Duration busy{};
  if (knows_ran_ && earlier.knows_ran_) busy += ran_ - earlier.ran_;
  if (knows_queued_ && earlier.knows_queued_) busy += queued_ - earlier.queued_;
  return std::clamp(passed - busy, Duration::zero(), passed);
}

}  // namespace orvane
