/*
 * Turns times and durations into text and back, and puts Abseil's time zones behind TimeZone.
 * Inputs from outside are brought into the range of 64-bit nanoseconds or refused before they are
 * converted. Parsing a timestamp goes from ParseRfc3339, which checks the shape, to
 * TimeZone::Parse, which handles the range. Load admits a zone name only after its own checks, and
 * each TimeZone shares its immutable rules with its copies.
 */
#include "base/time.h"

#include <absl/time/time.h>

#include <algorithm>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace orvane {
namespace {

// An int64_t of nanoseconds ends near 9'223'372'036.85 seconds. Stopping a whole second earlier
// leaves room for any fraction on top.
constexpr int64_t kMaxUnixSeconds = 9'223'372'035;

// The library keeps each name that it is asked to load for the life of the process, found or not, so it is asked only
// for a zone whose file is where it will look.
bool hasZoneFile(std::string_view name) {
  const char* const folder = std::getenv("TZDIR");
  // A `name` with a leading slash would replace the folder in this join; Load turns such names
  // away first.
  const auto info = Stat(Path(folder && *folder ? folder : "/usr/share/zoneinfo") / name);
  return info && info->is_regular();
}

// With one slash between its parts: the library would keep "Europe//Berlin" apart from "Europe/Berlin", though both
// name one file.
std::string zoneName(std::string_view name) {
  std::string single;
  for (const char c : name) {
    if (c != '/' || !single.ends_with('/')) single += c;
  }
  return single;
}

// `value / unit` with the remainder as a decimal fraction.
std::string withFraction(uint64_t value, uint64_t unit) {
  if (value % unit == 0) return std::to_string(value / unit);
  // Adding `unit` keeps the zeros at the front of the remainder. For 1'001'000'000 ns in seconds
  // the sum is 1001000000; without its first digit and the trailing zeros that is "001", giving
  // "1.001".
  const std::string digits = std::to_string(unit + value % unit).substr(1);
  return fmt::format("{}.{}", value / unit, TrimRight(digits, "0"));
}

std::optional<Duration> durationUnit(std::string_view name) {
  // Two entries look the same but differ in bytes: one has the micro sign, the other the Greek
  // letter mu.
  static constexpr std::pair<std::string_view, Duration> kUnits[] = {{"ns", 1ns}, {"us", 1us}, {"µs", 1us}, {"μs", 1us},
                                                                     {"ms", 1ms}, {"s", 1s},   {"m", 1min}, {"h", 1h}};
  for (const auto& [unit, length] : kUnits) {
    if (unit == name) return length;
  }
  return std::nullopt;
}

// Any zone that is at offset zero at `t` gets "Z", not only UTC.
std::string rfc3339(std::string_view pattern, Time t, const TimeZone& zone) {
  return zone.Format(pattern, t) + (zone.Offset(t) == 0s ? "Z" : zone.Format("%Ez", t));
}

}  // namespace

Time FromUnixMs(int64_t ms) {
  // Clamps while still in milliseconds, because the conversion to nanoseconds is what would
  // overflow.
  return Time(std::chrono::milliseconds(std::clamp(ms, -kMaxUnixSeconds * 1000, kMaxUnixSeconds * 1000)));
}

Time FromUnixSeconds(int64_t seconds) {
  return Time(std::chrono::seconds(std::clamp(seconds, -kMaxUnixSeconds, kMaxUnixSeconds)));
}

std::string FormatDuration(Duration d) {
  constexpr uint64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (d == 0s) return "0s";
  std::string text = d < 0s ? "-" : "";
  // Negates as unsigned, since the lowest int64_t has no positive counterpart.
  const uint64_t ns = d < 0s ? -static_cast<uint64_t>(d.count()) : d.count();
  if (ns < 1000) return text + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return text + withFraction(ns, 1000) + "µs";
  if (ns < kSecond) return text + withFraction(ns, 1'000'000) + "ms";
  if (ns >= kHour) text += fmt::format("{}h", ns / kHour);
  // Tests the whole length and not the minutes left, so two hours and half a second keep their
  // zero minutes: "2h0m0.5s".
  if (ns >= kMinute) text += fmt::format("{}m", ns % kHour / kMinute);
  return text + withFraction(ns % kMinute, kSecond) + "s";
}

// Reads pairs of number and unit and adds them up, with one sign for the whole: "-1m30s" is minus
// 90 seconds. Units may come in any order and may repeat.
Duration ParseDuration(std::string_view text) {
  constexpr std::string_view kNumeric = "0123456789.";
  const auto invalid = [&] { return Error("time: invalid duration {}", Quote(text)); };
  std::string_view rest = text;
  const bool negative = rest.starts_with('-');
  if (negative || rest.starts_with('+')) rest.remove_prefix(1);
  // Zero is the one number that needs no unit; a sign before it is allowed.
  if (rest == "0") return 0s;
  if (rest.empty()) throw invalid();

  long double total_ns = 0;
  while (!rest.empty()) {
    // A number runs up to the first other character, and its unit up to the next digit or dot:
    // "1m30s" gives 1 and "m", then 30 and "s".
    const std::string_view digits = rest.substr(0, rest.find_first_not_of(kNumeric));
    rest.remove_prefix(digits.size());
    const std::string_view name = rest.substr(0, rest.find_first_of(kNumeric));
    rest.remove_prefix(name.size());

    const auto count = ParseDouble(digits);
    // Catches a unit with no number before it, as in "h", and a malformed one such as "1..2".
    if (!count) throw invalid();
    if (name.empty()) throw Error("time: missing unit in duration {}", Quote(text));
    const auto unit = durationUnit(name);
    if (!unit) throw Error("time: unknown unit {} in duration {}", Quote(name), Quote(text));
    total_ns += static_cast<long double>(*count) * unit->count();
  }
  // The sum is kept in floating point so that it can pass the limit and be caught here, before a
  // cast that would be undefined for such a value.
  if (total_ns >= Duration::max().count()) throw invalid();
  // Adding a half rounds to the nearest nanosecond, as the sum is not negative here.
  const Duration total(static_cast<int64_t>(total_ns + 0.5L));
  return negative ? -total : total;
}

// Deriving from Abseil's type lets the header declare Rules by name alone and do without Abseil.
struct TimeZone::Rules : absl::TimeZone {};

TimeZone::TimeZone(Rules rules) : rules_(std::make_shared<Rules>(rules)) {}

TimeZone TimeZone::Utc() { return TimeZone({absl::UTCTimeZone()}); }

TimeZone TimeZone::Local() { return TimeZone({absl::LocalTimeZone()}); }

TimeZone TimeZone::Fixed(std::chrono::seconds offset) {
  return TimeZone({absl::FixedTimeZone(static_cast<int>(offset.count()))});
}

TimeZone TimeZone::Load(std::string_view name) {
  if (name.empty()) return Utc();
  if (name == "Local") return Local();
  // The library would open any path that it is given.
  const bool plain = !name.starts_with('/') && name.find_first_of(std::string_view(".:\0", 3)) == name.npos;
  const std::string file = zoneName(name);
  Rules rules;
  // The order matters: a name that is not plain stops before the disk is looked at, and one
  // without a file stops before the library is asked. "UTC" needs no file.
  if (!plain || (file != "UTC" && !hasZoneFile(file)) || !absl::LoadTimeZone(file, &rules)) {
    throw Error("unknown time zone {}", name);
  }
  return TimeZone(rules);
}

CivilTime TimeZone::Civil(Time t) const {
  const absl::CivilSecond civil = rules_->At(absl::FromChrono(t)).cs;
  const int days_after_monday = static_cast<int>(absl::GetWeekday(civil));
  // Abseil counts weekdays from Monday as 0, CivilTime from Sunday: Monday becomes 1, and Sunday,
  // 6, wraps to 0.
  return {static_cast<int>(civil.year()), civil.month(), civil.day(), civil.hour(), civil.minute(), civil.second(),
          (days_after_monday + 1) % 7};
}

// For the skipped 02:30 in Berlin on 2026-03-29, the old offset reads 01:30 UTC, the new one 00:30
// UTC, and the transition is 01:00 UTC. At takes the first.
TimeZone::Readings TimeZone::Resolve(const CivilTime& c) const {
  const auto info = rules_->At(absl::CivilSecond(c.year, c.month, c.day, c.hour, c.minute, c.second));
  const auto kind = info.kind == info.UNIQUE    ? Readings::kUnique
                    : info.kind == info.SKIPPED ? Readings::kSkipped
                                                : Readings::kRepeated;
  return {kind, absl::ToChronoTime(info.pre), absl::ToChronoTime(info.post), absl::ToChronoTime(info.trans)};
}

std::chrono::seconds TimeZone::Offset(Time t) const {
  return std::chrono::seconds(rules_->At(absl::FromChrono(t)).offset);
}

std::string TimeZone::Format(std::string_view pattern, Time t) const {
  return absl::FormatTime(std::string(pattern), absl::FromChrono(t), *rules_);
}

// The zone counts only when the text states no offset of its own.
std::optional<Time> TimeZone::Parse(std::string_view pattern, std::string_view text) const {
  absl::Time t;
  if (!absl::ParseTime(std::string(pattern), std::string(text), *rules_, &t, nullptr)) return std::nullopt;
  const int64_t seconds = absl::ToUnixSeconds(t);
  // Too early a time becomes unset rather than the earliest one, which is how year 1 gives Time{};
  // too late a time is clamped.
  if (seconds < -kMaxUnixSeconds) return Time{};
  return seconds > kMaxUnixSeconds ? FromUnixSeconds(seconds) : absl::ToChronoTime(t);
}

std::string FormatRfc3339(Time t, const TimeZone& zone) { return rfc3339("%Y-%m-%dT%H:%M:%S", t, zone); }

std::string FormatRfc3339Nano(Time t, const TimeZone& zone) { return rfc3339("%Y-%m-%dT%H:%M:%E*S", t, zone); }

std::optional<Time> ParseRfc3339(std::string_view text) {
  // The shortest form, "2026-01-02T03:04:05Z", has 20 characters. The length is tested first, so
  // the indexes after it are in range. The colon test refuses an offset written as +0300.
  const bool shaped = text.size() >= 20 && text[10] == 'T' && (text.back() == 'Z' || text[text.size() - 3] == ':');
  if (!shaped) return std::nullopt;
  return TimeZone::Utc().Parse("%E4Y-%m-%dT%H:%M:%E*S%Ez", text);
}

}  // namespace orvane
