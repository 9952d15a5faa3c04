/*
 * Turns the schedule options into a ScheduleSpec and a stored schedule back into a short text.
 * `Parse` first settles which one of the three forms was given, then hands its parts to the small
 * parsers, which throw an error that quotes the bad text. Weekdays travel between the two
 * directions as a bit mask in the order of kDayNames, with Sunday as bit 0.
 */
#include "tools/automation/schedule.h"

#include "base/files.h"
#include "flow/spec.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

using flow::kDayNames;

// Gives minutes since midnight: "9:05" is 9 * 60 + 5 = 545. The hour may have one digit, but the
// minutes need two, so "7:5" is refused.
uint32_t parseClock(std::string_view text) {
  const Halves halves = Cut(Trim(text), ":");
  const auto hours = ParseInt<uint32_t>(halves.before), minutes = ParseInt<uint32_t>(halves.after);
  if (!hours || !minutes || halves.after.size() != 2 || *hours > 23 || *minutes > 59) {
    throw Error("time {}: want HH:MM, 00:00..23:59", Quote(text));
  }
  return *hours * 60 + *minutes;
}

std::optional<size_t> weekdayIndex(std::string_view text) {
  // Only the first three letters count, in either case, so "Monday" and "mon" are the same day
  // while "mo" is none.
  const auto found = std::ranges::find(kDayNames, ToLower(Trim(text)).substr(0, 3));
  return found == kDayNames.end() ? std::nullopt : std::optional<size_t>(found - kDayNames.begin());
}

uint32_t parseWeekdays(std::string_view text) {
  uint32_t mask = 0;
  for (const std::string_view item : Split(text, ",")) {
    if (IsBlank(item)) continue;
    const Halves range = Cut(item, "-");
    const auto first = weekdayIndex(range.before), last = range.found ? weekdayIndex(range.after) : first;
    if (!first || !last) throw Error("weekdays {}: want days like mon-fri or mon,wed,fri", Quote(text));
    // Steps around the end of the week, so "fri-mon" sets bits 5, 6 and 0. The loop stops before
    // the last day, which the next line adds; a single day skips the loop.
    for (size_t day = *first; day != *last; day = (day + 1) % kDayNames.size()) mask |= 1u << day;
    mask |= 1u << *last;
  }
  // Blank items are passed over, so a text like ",," gets here without a day.
  if (mask == 0) throw Error("weekdays {}: no days", Quote(text));
  return mask;
}

uint32_t parseEvery(std::string_view text) {
  std::string number = ToLower(Trim(text));
  const uint32_t unit_hours = number.ends_with('d') ? 24 : 1;
  if (number.ends_with('d') || number.ends_with('h')) number.pop_back();
  const uint32_t count = ParseInt<uint32_t>(number).value_or(0);
  // Dividing the limit instead of multiplying the count avoids overflow: 178956971 * 24 would wrap
  // to 8 in 32 bits and pass. Text that is no number counts as 0 and is refused here too.
  if (count < 1 || count > kMaxEveryHours / unit_hours) {
    throw Error("interval {}: want hours like 4h or days like 1d", Quote(number));
  }
  return count * unit_hours;
}

std::string describeWeekdays(uint32_t mask) {
  mask &= 0b111'1111;
  if (mask == 0b011'1110) return "mon-fri";
  if (mask == 0b111'1111) return "every day";
  Strings days;
  // Starts with Monday and puts Sunday, bit 0, last.
  for (const size_t day : {1, 2, 3, 4, 5, 6, 0}) {
    if (mask >> day & 1) days.emplace_back(kDayNames[day]);
  }
  return Join(days, ",");
}

}  // namespace

ScheduleSpec ScheduleInput::Parse(const std::string& tz) const {
  // `every` and `every_hours` count as one form, so giving both is no conflict; the text then
  // wins.
  const bool interval = !every.empty() || every_hours != 0;
  if (!daily.empty() + !weekdays.empty() + interval != 1) {
    throw Error("schedule: give exactly one of --daily HH:MM, --weekdays DAYS --at HH:MM, --every Nh");
  }
  if (!daily.empty()) {
    if (!at.empty()) throw Error("schedule: --at goes with --weekdays; --daily takes the time itself");
    return {.kind = "daily", .minute_of_day = parseClock(daily), .tz = tz};
  }
  if (!weekdays.empty()) {
    if (at.empty()) throw Error("schedule: --weekdays needs --at HH:MM");
    const uint32_t mask = parseWeekdays(weekdays);
    return {.kind = "weekly", .minute_of_day = parseClock(at), .weekdays = mask, .tz = tz};
  }
  if (!at.empty()) throw Error("schedule: --at goes with --weekdays");
  const uint32_t hours = every.empty() ? every_hours : parseEvery(every);
  // Only `every_hours` can fail here, as parseEvery keeps to the limit itself. Zero cannot arrive:
  // it would not have counted as an interval.
  if (hours > kMaxEveryHours) throw Error("interval {} h: want 1..{}", hours, kMaxEveryHours);
  return {.kind = "interval", .every_hours = hours, .tz = tz};
}

std::string LocalTZ(const Env& env) {
  const std::string variable = LookupEnv(env, "TZ").value_or("");
  const std::string link = ReadLink("/etc/localtime").value_or("");
  const std::string file = TryReadFile("/etc/timezone", KiB).value_or("");
  // The first name that is a known zone wins, with the TZ variable ahead of the system's files. A
  // TZ value may begin with ":", and a link to /usr/share/zoneinfo/Europe/Berlin yields
  // "Europe/Berlin".
  for (const std::string_view name : {TrimPrefix(variable, ":"), Cut(link, "zoneinfo/").after, Trim(file)}) {
    if (KnownZone(name)) return std::string(name);
  }
  return "";
}

std::string DescribeSchedule(const api::Schedule& schedule) {
  const uint32_t minute = schedule.minute_of_day();
  // Minute 545 becomes " 09:05", followed by the zone if there is one. An interval shows neither.
  const std::string clock = fmt::format(" {:02}:{:02}{}", minute / 60, minute % 60, Mention(" ", schedule.tz()));
  if (schedule.kind() == api::SCHEDULE_KIND_DAILY) return "daily" + clock;
  if (schedule.kind() == api::SCHEDULE_KIND_WEEKLY) return describeWeekdays(schedule.weekdays()) + clock;
  return schedule.kind() == api::SCHEDULE_KIND_INTERVAL ? fmt::format("every {}h", schedule.every_hours()) : "-";
}

}  // namespace orvane::tools
