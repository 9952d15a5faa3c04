// Cron expressions, and the times at which a whole workflow fires.
#pragma once

#include <functional>
#include <optional>

#include "base/time.h"
#include "flow/spec.h"

namespace orvane::flow {

inline constexpr int kMinCronPeriodMinutes = 5;

// Bit N of a mask is set when the value N matches.
struct Cron {
  // The first matching minute strictly after `after`, and the last at or before `at`. Nothing within five years: none.
  std::optional<Time> Next(Time after, const TimeZone& zone) const;
  std::optional<Time> Prev(Time at, const TimeZone& zone) const;

  uint64_t minutes = 0, hours = 0, days = 0, months = 0, weekdays = 0;
  bool any_day = false, any_weekday = false;  // the field was written as "*"
  // Neither the minute nor the hour was written from "*": a time of day that a clock change repeats then fires only at
  // its first reading, where one that repeats every hour or minute fires at both.
  bool fixed_time = false;

 private:
  bool isSecondReading(Time time, const CivilTime& civil, const TimeZone& zone) const;
};

// Five fields: minute, hour, day, month, weekday. Throws.
Cron ParseCron(std::string_view expression);

// The zone that a trigger's `tz` names; the host's own when it is empty. Throws.
TimeZone TriggerZone(std::string_view name);

// How schedule triggers are timed, which is the caller's business. `created` is the automation's creation time.
struct Schedules {
  // The first fire time strictly after `after`.
  std::function<std::optional<Time>(const api::Schedule&, Time created, Time after)> next;
  // The latest fire time after `base` and not after `now`.
  std::function<std::optional<Time>(const api::Schedule&, Time created, Time base, Time now)> last_due;
  std::function<TimeZone(std::string_view name)> zone = TriggerZone;
};

struct Fire {
  Time at;
  const api::Trigger* trigger;  // points into the workflow
};

// Over all schedule and cron triggers. A trigger that cannot be evaluated is passed over.
std::optional<Time> NextFire(const api::Workflow& workflow, const Schedules& schedules, Time created, Time after);
std::optional<Fire> LastFire(const api::Workflow& workflow, const Schedules& schedules, Time created, Time base,
                             Time now);

}  // namespace orvane::flow
