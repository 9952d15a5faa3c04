/*
 * Computes fire times from a schedule, its creation time and a reference time, without reading a
 * clock or keeping state. Interval schedules are plain arithmetic from the creation time, while
 * daily and weekly ones walk the calendar in the schedule's time zone. The search backwards for
 * the latest due time is built on the search forwards. Jitter and the list of upcoming times work
 * on any source of fire times, workflow triggers included.
 */
#include "automations/schedule/schedule.h"

#include "automations/model.h"
#include "base/crypto.h"

namespace orvane::automations {
namespace {

constexpr uint32_t kMinutesPerDay = 24 * 60;
constexpr uint32_t kAllWeekdays = 0x7f;
constexpr uint32_t kMaxEveryHours = 366 * 24;
constexpr int kLookbackDays = 8;  // a weekly schedule fires at least once in as many
constexpr size_t kUpcomingMax = 3;

// A manual schedule passes validation, so it is ruled out separately. A validation error becomes
// false here, which lets the searches below return nothing instead of throwing.
bool fires(const api::Schedule& schedule) {
  return schedule.kind() != api::SCHEDULE_KIND_MANUAL && !Try([&] { ValidateSchedule(schedule); });
}

// How many whole periods of an interval schedule lie before `t`.
int64_t periodsBefore(const api::Schedule& schedule, Time created, Time t) {
  // The division drops the unfinished period, and a period that ends exactly at `t` counts: hourly
  // from 10:00, 10:59 gives 0 and 11:00 gives 1. A `t` before the creation gives 0 as well.
  return std::max<int64_t>(0, (t - created) / (schedule.every_hours() * 1h));
}

}  // namespace

void ValidateSchedule(const api::Schedule& schedule) {
  if (!schedule.tz().empty()) Wrapping("time zone " + Quote(schedule.tz()), [&] { flow::TriggerZone(schedule.tz()); });
  switch (schedule.kind()) {
    case api::SCHEDULE_KIND_DAILY:
    case api::SCHEDULE_KIND_WEEKLY:
      if (schedule.minute_of_day() >= kMinutesPerDay) {
        throw Error("minute_of_day {}: want 0..{}", schedule.minute_of_day(), kMinutesPerDay - 1);
      }
      if (schedule.kind() == api::SCHEDULE_KIND_WEEKLY &&
          (!schedule.weekdays() || schedule.weekdays() > kAllWeekdays)) {
        throw Error("weekdays {:#x}: want at least one day, bits 0..6", schedule.weekdays());
      }
      return;
    case api::SCHEDULE_KIND_INTERVAL:
      if (!schedule.every_hours() || schedule.every_hours() > kMaxEveryHours) {
        throw Error("every_hours {}: want 1..{}", schedule.every_hours(), kMaxEveryHours);
      }
      return;
    case api::SCHEDULE_KIND_MANUAL:
      return;
    default:
      throw Error("schedule kind {} is not supported", EnumText(schedule.kind()));
  }
}

std::optional<Time> Next(const api::Schedule& schedule, Time created, Time after) {
  if (!fires(schedule)) return std::nullopt;
  if (schedule.kind() == api::SCHEDULE_KIND_INTERVAL) {
    // The extra period makes the result strictly later than `after`: hourly from 10:00, 11:00 has
    // one whole period before it and gives 12:00. The creation time itself is never a fire.
    return created + (periodsBefore(schedule, created, after) + 1) * schedule.every_hours() * 1h;
  }
  const TimeZone zone = flow::TriggerZone(schedule.tz());
  const CivilTime today = zone.Civil(after);
  const int minutes = schedule.minute_of_day();
  const uint32_t days = schedule.kind() == api::SCHEDULE_KIND_WEEKLY ? schedule.weekdays() : kAllWeekdays;
  // Day 0 is today, whose time may have passed already; a weekly schedule with only that weekday
  // is then found at day 7. The day may run past the end of the month: 31 January plus one becomes
  // 1 February.
  for (int ahead = 0; ahead <= kLookbackDays; ++ahead) {
    // A time that a clock change repeats fires the first time; one that it skips fires later by the size of the jump.
    const Time t = zone.At({today.year, today.month, today.day + ahead, minutes / 60, minutes % 60});
    if (t > after && (days >> zone.Civil(t).weekday & 1)) return t;
  }
  return std::nullopt;
}

std::optional<Time> LastDue(const api::Schedule& schedule, Time created, Time base, Time now) {
  if (!fires(schedule)) return std::nullopt;
  if (schedule.kind() == api::SCHEDULE_KIND_INTERVAL) {
    const Time due = created + periodsBefore(schedule, created, now) * schedule.every_hours() * 1h;
    // With no whole period yet, `due` equals `created`, which the strict comparison rejects. It
    // also rejects a fire at `base` itself, since that one has been dealt with.
    return due > std::max(created, base) ? std::optional(due) : std::nullopt;
  }
  std::optional<Time> due;
  // Starting at most eight days back keeps the walk short after a long absence. For a daily
  // midnight schedule and a `now` of 1 March 10:00, it starts from 21 February 10:00 and ends on 1
  // March 00:00.
  for (auto t = Next(schedule, created, std::max(base, now - kLookbackDays * 24h)); t && *t <= now;
       t = Next(schedule, created, *t)) {
    due = t;
  }
  return due;
}

Duration Jitter(std::string_view automation_id, Time due, std::optional<Time> next) {
  // A gap of one minute gives a span of 12 s and so offsets of 0 to 11 s; a gap of 4 s gives 0.8
  // s, which the next line turns into no jitter before it could become a division by zero.
  const Duration span = next && *next > due ? std::min(kJitterMax, (*next - due) / 5) : kJitterMax;
  if (automation_id.empty() || span < 1s) return 0s;
  return std::chrono::seconds(Fnv1a64(fmt::format("{}|{}", automation_id, UnixMs(due))) % (span / 1s));
}

std::vector<int64_t> Upcoming(const std::function<std::optional<Time>(Time after)>& next, Time after) {
  std::vector<int64_t> times;
  while (times.size() < kUpcomingMax) {
    // A `next` that fails to move forward ends the list, as does one that has no more times, so
    // the result may hold fewer than three.
    const auto t = next(after);
    if (!t || *t <= after) break;
    times.push_back(UnixMs(after = *t));
  }
  return times;
}

}  // namespace orvane::automations
