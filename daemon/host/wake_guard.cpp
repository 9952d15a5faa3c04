/*
 * Compares each power snapshot with the one before, and records as sleep what the wall clock
 * gained on the monotonic one, or the span that the kernel reports. A sleep is noticed only at the
 * next observation: Deferring makes one first, while the span queries see just what was recorded
 * before.
 */
#include "host/wake_guard.h"

#include "base/log.h"
#include "base/text.h"

namespace orvane::host {
namespace {

constexpr Duration kSleepRetainMax = 48h;
constexpr size_t kSleepSpansLimit = 256;
constexpr std::string_view kInterrupted = "interrupted by host sleep";

}  // namespace

WakeGuard::WakeGuard(const Clock& clock)
    : WakeGuard([&clock] {
        // Carries no kernel times, so only the gap between the clocks counts. The clock is held by
        // reference and must outlive the guard.
        return PowerSnapshot{clock.Now(), clock.Monotonic().time_since_epoch()};
      }) {}

// The first snapshot is the baseline, so that the next one has something to be compared with.
WakeGuard::WakeGuard(PowerState power) : power_(std::move(power)) { Observe(); }

void WakeGuard::Observe() {
  const auto state = state_.Lock();
  state->Observe(power_());
}

std::optional<std::string> WakeGuard::Deferring() {
  const auto state = state_.Lock();
  // Taken under the lock, so that snapshots from several threads are observed in the order they
  // were taken.
  const PowerSnapshot now = power_();
  state->Observe(now);
  if (now.dark_wake) return "host is in dark wake";
  // A wall clock set back to before the wake gives a negative difference, which must not pass for
  // a recent wake.
  const bool settling = now.wall >= state->last_wake && now.wall - state->last_wake < kWakeSettleWindow;
  if (state->last_wake != Time{} && settling) return "host woke recently";
  return std::nullopt;
}

Duration WakeGuard::SleepDuration(Time from, Time to) const {
  Duration total{};
  for (const Span& span : clipped(from, to)) total += span.end - span.start;
  return total;
}

std::vector<std::pair<int64_t, int64_t>> WakeGuard::SleepSpansMs(Time from, Time to) const {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const Span& span : clipped(from, to)) spans.emplace_back(UnixMs(span.start), UnixMs(span.end));
  return spans;
}

std::vector<WakeGuard::Span> WakeGuard::clipped(Time from, Time to) const {
  std::vector<Span> inside;
  if (from == Time{}) return inside;
  const auto state = state_.Lock();
  for (const Span& span : state->spans) {
    const Span part{std::max(span.start, from), std::min(span.end, to)};
    if (part.end > part.start) inside.push_back(part);
  }
  return inside;
}

void WakeGuard::State::Observe(const PowerSnapshot& now) {
  const bool kernel_knows = now.kernel_wake_at != Time{} && now.kernel_wake_at <= now.wall + 1s;
  const bool fresh_wake = kernel_knows && now.kernel_wake_at > last_wake;
  const bool kernel_span =
      kernel_knows && now.kernel_sleep_at != Time{} && now.kernel_wake_at - now.kernel_sleep_at > kSleepGapThreshold;
  if (fresh_wake) last_wake = now.kernel_wake_at;
  // The same kernel span may come with many snapshots; Record merges the repeats.
  if (kernel_span) Record({now.kernel_sleep_at, now.kernel_wake_at});

  const PowerSnapshot before = std::exchange(previous, now).value_or(now);
  const Duration gap = (now.wall - before.wall) - (now.mono - before.mono);
  if (now.mono >= before.mono && gap > kSleepGapThreshold) {
    // A span made from the gap ends at this look and not at the wake. With a gap of 60s and a
    // kernel sleep from 10s to 40s, it would cover the whole minute and swallow the exact span.
    if (!(kernel_span && fresh_wake)) Record({now.wall - gap, now.wall});
    if (!fresh_wake) last_wake = std::max(last_wake, now.wall);
    log::Info("power: обнаружен сон хоста", "gap", std::chrono::round<std::chrono::seconds>(gap), "settle_until",
              TimeZone::Local().Format("%H:%M:%S", last_wake + kWakeSettleWindow));
  }

  std::erase_if(spans, [&](const Span& span) { return span.end <= now.wall - kSleepRetainMax; });
  if (spans.size() > kSleepSpansLimit) spans.erase(spans.begin(), spans.end() - kSleepSpansLimit);
}

// Inserts by start, then rebuilds the list, joining spans that overlap or touch: [10, 20] and [30,
// 40] with [15, 30] added become [10, 40].
void WakeGuard::State::Record(Span added) {
  spans.insert(std::ranges::upper_bound(spans, added.start, {}, &Span::start), added);
  for (const Span& span : std::exchange(spans, {})) {
    if (spans.empty() || span.start > spans.back().end) {
      spans.push_back(span);
    } else {
      spans.back().end = std::max(spans.back().end, span.end);
    }
  }
}

std::string SleepInterruptedReason(std::string_view text) {
  if (IsSleepInterrupted(text)) return std::string(text);
  return IsBlank(text) ? std::string(kInterrupted) : fmt::format("{}: {}", kInterrupted, Trim(text));
}

// The mark is found by its wording anywhere in the text, which is how a second marking is avoided.
bool IsSleepInterrupted(std::string_view text) { return Contains(text, kInterrupted); }

}  // namespace orvane::host
