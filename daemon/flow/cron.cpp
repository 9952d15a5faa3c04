/*
 * Turns cron expressions into bit masks, searches for the minutes they match, and combines the
 * triggers of a workflow. ParseCron has to build the Cron, since it also settles the flags and the
 * two spellings of Sunday that the searches rely on. Next and Prev step through absolute time,
 * read the civil time in the zone at each step, and leap over hours and days that cannot match.
 * NextFire keeps the earliest result over the triggers and LastFire the latest; cron triggers are
 * searched here, schedule triggers through the callbacks in Schedules.
 */
#include "flow/cron.h"

#include "base/error.h"
#include "base/text.h"

namespace orvane::flow {
namespace {

using std::chrono::floor;
using Minutes = std::chrono::minutes;

// Five times 366 days. It reaches the next 29 February where leap years are four years apart, and
// it ends the search for a date such as 31 February.
constexpr std::chrono::days kHorizon{1830};

bool has(uint64_t mask, int value) { return mask >> value & 1; }

// A lone value with a step above 1 runs to the top of the field: "5/15" as a minute sets bits 5,
// 20, 35 and 50.
uint64_t parseItem(std::string_view item, int lowest, int highest) {
  const auto number = [&](std::string_view text, std::string_view problem) -> int64_t {
    if (const auto value = ParseInt(text)) return *value;
    throw Error("{} {}", problem, Quote(item));
  };
  const auto [range, step_text, has_step] = Cut(item, "/");
  // The fields span at most 60 values, so a step of 64 already leaves just the first one; the cap
  // also keeps `value += step` from overflowing.
  const int64_t step = has_step ? std::min<int64_t>(number(step_text, "bad step in"), 64) : 1;
  // A step of 0 would never end the loop below.
  if (step < 1) throw Error("bad step in {}", Quote(item));
  int64_t first = lowest, last = highest;
  if (range != "*") {
    const auto [from, to, has_end] = Cut(range, "-");
    first = number(from, "bad value");
    last = has_end ? number(to, "bad range") : step == 1 ? first : highest;
  }
  // Has to come before the shifts, which need a bit number from 0 to 63. It also refuses a
  // reversed range such as "30-10".
  if (first < lowest || last > highest || last < first) throw Error("{} is out of {}-{}", Quote(item), lowest, highest);
  uint64_t mask = 0;
  for (int64_t value = first; value <= last; value += step) mask |= uint64_t{1} << value;
  return mask;
}

uint64_t parseField(std::string_view name, std::string_view text, int lowest, int highest) {
  uint64_t mask = 0;
  for (const std::string_view item : Split(text, ",")) {
    mask |= Wrapping(name, [&] { return parseItem(item, lowest, highest); });
  }
  return mask;
}

// Looks at the minutes alone, wrapping round the hour: 58 and 0 are 2 apart, so "0,58" is refused
// whatever the hours are. A distance of exactly 5 passes.
void checkPeriod(uint64_t minutes) {
  for (int minute = 0; minute < 60; ++minute) {
    for (int distance = 1; distance < kMinCronPeriodMinutes; ++distance) {
      if (has(minutes, minute) && has(minutes, (minute + distance) % 60)) {
        throw Error("cron runs more often than every {} minutes", kMinCronPeriodMinutes);
      }
    }
  }
}

bool dayMatches(const Cron& cron, const CivilTime& civil) {
  const bool day = has(cron.days, civil.day), weekday = has(cron.weekdays, civil.weekday);
  return has(cron.months, civil.month) && (cron.any_day || cron.any_weekday ? day && weekday : day || weekday);
}

// `search` applied to a cron trigger's expression and zone; nothing when either is bad.
std::optional<Time> searchCron(const api::CronTrigger& trigger, const Schedules& schedules, Time from,
                               std::optional<Time> (Cron::*search)(Time, const TimeZone&) const) {
  std::optional<Time> found;
  Try([&] { found = (ParseCron(trigger.expr()).*search)(from, schedules.zone(trigger.tz())); });
  return found;
}

}  // namespace

Cron ParseCron(std::string_view expression) {
  const std::vector<std::string_view> fields = Words(expression);
  if (fields.size() != 5) throw Error("cron {}: want 5 fields (minute hour day month weekday)", Quote(expression));
  Cron cron{.minutes = parseField("cron minute", fields[0], 0, 59),
            .hours = parseField("cron hour", fields[1], 0, 23),
            .days = parseField("cron day", fields[2], 1, 31),
            .months = parseField("cron month", fields[3], 1, 12),
            .weekdays = parseField("cron weekday", fields[4], 0, 7),
            .any_day = fields[2] == "*",
            .any_weekday = fields[4] == "*",
            .fixed_time = !fields[0].starts_with('*') && !fields[1].starts_with('*')};
  // Sunday may be written 0 or 7, but dayMatches looks it up as 0. Copying the bit after parsing
  // lets a range such as "5-7" work too.
  if (has(cron.weekdays, 7)) cron.weekdays |= 1;
  checkPeriod(cron.minutes);
  return cron;
}

// Around a clock change a time built from the calendar may fail to move the search; it then moves by elapsed time.
std::optional<Time> Cron::Next(Time after, const TimeZone& zone) const {
  // Starting at the next whole minute makes the search strictly later than `after`: 09:00:30
  // starts at 09:01, and 09:00:00 does too.
  for (Time time = floor<Minutes>(after) + 1min; time - after < kHorizon;) {
    const CivilTime now = zone.Civil(time);
    const bool today = dayMatches(*this, now);
    if (today && has(hours, now.hour)) {
      if (has(minutes, now.minute) && !isSecondReading(time, now, zone)) return time;
      time += 1min;
    } else {
      // On a matching day it goes to the start of the next hour, otherwise to hour 24, the
      // midnight that begins the next day.
      const Time later = zone.At({now.year, now.month, now.day, today ? now.hour + 1 : 24});
      time = later > time ? later : time - Minutes(now.minute) + 1h;
    }
  }
  return std::nullopt;
}

std::optional<Time> Cron::Prev(Time at, const TimeZone& zone) const {
  // No minute is taken off at the start, so `at` itself can match.
  for (Time time = floor<Minutes>(at); at - time < kHorizon;) {
    const CivilTime now = zone.Civil(time);
    const bool today = dayMatches(*this, now);
    if (today && has(hours, now.hour)) {
      if (has(minutes, now.minute) && !isSecondReading(time, now, zone)) return time;
      time -= 1min;
    } else {
      // One minute before this hour, or before this day when the day does not match, so the search
      // goes on at the last minute of the period before.
      const Time earlier = zone.At({now.year, now.month, now.day, today ? now.hour : 0}) - 1min;
      time = earlier < time ? earlier : time - Minutes(now.minute) - 1min;
    }
  }
  return std::nullopt;
}

bool Cron::isSecondReading(Time time, const CivilTime& civil, const TimeZone& zone) const {
  if (!fixed_time) return false;
  const TimeZone::Readings readings = zone.Resolve(civil);
  // When the clock goes back, the reading by the new offset is the later of the two. "30 2 * * *"
  // in Berlin thus fires at 02:30+02:00 and not at 02:30+01:00.
  return readings.kind == TimeZone::Readings::kRepeated && time == readings.by_new_offset;
}

TimeZone TriggerZone(std::string_view name) { return name.empty() ? TimeZone::Local() : TimeZone::Load(name); }

std::optional<Time> NextFire(const api::Workflow& workflow, const Schedules& schedules, Time created, Time after) {
  std::optional<Time> earliest;
  for (const api::Trigger& trigger : workflow.triggers()) {
    std::optional<Time> time;
    if (trigger.has_cron()) time = searchCron(trigger.cron(), schedules, after, &Cron::Next);
    if (trigger.has_schedule()) time = schedules.next(trigger.schedule(), created, after);
    // Triggers that are neither cron nor schedule leave `time` empty and do not take part.
    if (time && (!earliest || *time < *earliest)) earliest = time;
  }
  return earliest;
}

std::optional<Fire> LastFire(const api::Workflow& workflow, const Schedules& schedules, Time created, Time base,
                             Time now) {
  std::optional<Fire> latest;
  for (const api::Trigger& trigger : workflow.triggers()) {
    std::optional<Time> time;
    if (trigger.has_cron()) time = searchCron(trigger.cron(), schedules, now, &Cron::Prev);
    if (trigger.has_schedule()) time = schedules.last_due(trigger.schedule(), created, base, now);
    // Prev knows nothing of `base`, so older matches are dropped here. The strict comparison also
    // gives a tie to the trigger declared first.
    if (time && *time > (latest ? latest->at : base)) latest = Fire{*time, &trigger};
  }
  return latest;
}

}  // namespace orvane::flow
