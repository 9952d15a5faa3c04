// Times and durations, and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using namespace std::chrono_literals;

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;     // on the wall clock; Time{} means unset
using Instant = std::chrono::steady_clock::time_point;  // on the monotonic clock, which stands still in host sleep

inline Time Now() { return std::chrono::system_clock::now(); }
inline Instant MonotonicNow() { return std::chrono::steady_clock::now(); }

constexpr int64_t Milliseconds(Duration d) { return std::chrono::floor<std::chrono::milliseconds>(d).count(); }
constexpr double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
constexpr int64_t UnixMs(Time t) { return Milliseconds(t.time_since_epoch()); }
constexpr int64_t UnixNs(Time t) { return t.time_since_epoch().count(); }
constexpr int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
inline int64_t NowMs() { return UnixMs(Now()); }

// Values beyond what a Time holds (the years 1678 to 2262) are clamped.
Time FromUnixMs(int64_t ms);
Time FromUnixSeconds(int64_t seconds);

// "1h2m3.5s", "150ms", "0s".
std::string FormatDuration(Duration d);

// Reads "48h", "1m30s", "-1.5s" or "0". Throws on anything else.
Duration ParseDuration(std::string_view text);

// A date and time as a wall clock shows it. Fields out of range carry over: day 32 is in the next month.
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int weekday = 0;  // 0 is Sunday; only ever a result

  auto operator<=>(const CivilTime&) const = default;
};

// A cheap, immutable handle on a zone of the system's time-zone database.
class TimeZone {
 public:
  static TimeZone Utc();
  static TimeZone Local();
  // East of UTC by `offset`, with no changes of the clock.
  static TimeZone Fixed(std::chrono::seconds offset);
  // By IANA name; "" is UTC and "Local" the host's zone. Throws "unknown time zone <name>".
  static TimeZone Load(std::string_view name);

  // When a clock change skips or repeats a civil time, the two offsets give it two readings.
  struct Readings {
    enum { kUnique, kSkipped, kRepeated } kind;
    Time by_old_offset, by_new_offset, transition;
  };

  CivilTime Civil(Time t) const;
  Readings Resolve(const CivilTime& civil) const;
  Time At(const CivilTime& civil) const { return Resolve(civil).by_old_offset; }
  std::chrono::seconds Offset(Time t) const;

  // strftime's patterns, plus %E3S (milliseconds), %E*S (all digits needed) and %Ez (+03:00).
  std::string Format(std::string_view pattern, Time t) const;
  std::optional<Time> Parse(std::string_view pattern, std::string_view text) const;

 private:
  struct Rules;
  explicit TimeZone(Rules rules);
  std::shared_ptr<const Rules> rules_;
};

// "2026-01-02T03:04:05Z"; the Nano form adds the fraction without its trailing zeros.
std::string FormatRfc3339(Time t, const TimeZone& zone = TimeZone::Utc());
std::string FormatRfc3339Nano(Time t, const TimeZone& zone = TimeZone::Utc());

// "0001-01-01T00:00:00Z", the usual way to write "unset", gives Time{}.
std::optional<Time> ParseRfc3339(std::string_view text);

}  // namespace orvane
