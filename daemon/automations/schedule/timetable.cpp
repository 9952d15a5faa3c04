/*
 * Answers when an automation fires, hiding whether the times come from its own schedule or from a
 * workflow's triggers. Both kinds share the same creation time, the mark up to which fires have
 * been dealt with, and the same jitter.
 */
#include "automations/schedule/timetable.h"

#include "automations/schedule/schedule.h"

namespace orvane::automations {

Timetable::Timetable(Core& core, const Record& record)
    : automation_(record.automation),
      spec_(core.specs.Of(automation_)),
      jitter_(core.jitter),
      created_(FromUnixMs(automation_.created_at_ms())),
      done_until_(std::max(created_, FromUnixMs(record.last_scheduled_ms))) {}

std::optional<Timetable::Due> Timetable::LastDue(Time now) const {
  if (spec_->multi_step()) {
    const auto fire = flow::LastFire(*spec_->workflow, ScheduleRules(), created_, done_until_, now);
    if (!fire) return std::nullopt;
    return Due{fire->at, withJitter(fire->at), ToTextMap(fire->trigger->inputs())};
  }
  const auto due = automations::LastDue(automation_.schedule(), created_, done_until_, now);
  if (!due) return std::nullopt;
  return Due{*due, withJitter(*due)};
}

std::vector<int64_t> Timetable::UpcomingStarts(Time now) const {
  // The listing moves on from the start with jitter, not from the due time. Since the jitter stays
  // under a fifth of the gap, no fire is skipped that way.
  const auto next_start = [this](Time after) {
    const auto due = next(after);
    return due ? std::optional(withJitter(*due)) : std::nullopt;
  };
  // A fire that came due a moment ago may still be waiting out its jitter.
  return Upcoming(next_start, std::max(done_until_, jitter_ ? now - kJitterMax : now));
}

std::optional<Time> Timetable::next(Time after) const {
  return spec_->multi_step() ? flow::NextFire(*spec_->workflow, ScheduleRules(), created_, after)
                             : Next(automation_.schedule(), created_, after);
}

// The following fire is looked up only to measure the gap that limits the jitter.
Time Timetable::withJitter(Time due) const { return jitter_ ? due + Jitter(automation_.id(), due, next(due)) : due; }

}  // namespace orvane::automations
