// When a daily, weekly or interval schedule fires. Pure functions.
#pragma once

#include "flow/cron.h"

namespace orvane::automations {

inline constexpr Duration kJitterMax = 5min;

// Throws what is wrong with it.
void ValidateSchedule(const api::Schedule& schedule);

// The first fire time strictly after `after`. Intervals count from `created`. An invalid schedule never fires.
std::optional<Time> Next(const api::Schedule& schedule, Time created, Time after);

// The latest fire time after `base` and not after `now`.
std::optional<Time> LastDue(const api::Schedule& schedule, Time created, Time base, Time now);

// These two, for the schedule triggers of a workflow.
inline flow::Schedules ScheduleRules() { return {.next = Next, .last_due = LastDue}; }

// How long after `due` an automation starts, so that many with one schedule do not start at once. Always the same for
// one fire, and under a fifth of the way to the next.
Duration Jitter(std::string_view automation_id, Time due, std::optional<Time> next);

// The next three times that `next` gives, in Unix milliseconds.
std::vector<int64_t> Upcoming(const std::function<std::optional<Time>(Time after)>& next, Time after);

}  // namespace orvane::automations
