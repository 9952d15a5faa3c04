// When one automation fires: by its schedule, or by all the timed triggers of its scenario. A short-lived view of a
// record, which must outlive it.
#pragma once

#include "automations/core.h"

namespace orvane::automations {

class Timetable {
 public:
  struct Due {
    Time at;         // as the schedule says
    Time start;      // with its jitter
    TextMap inputs;  // of the trigger that fires
  };

  Timetable(Core& core, const Record& record);

  // The latest fire up to `now` that has not been dealt with.
  std::optional<Due> LastDue(Time now) const;

  // When its next runs will start, in Unix milliseconds.
  std::vector<int64_t> UpcomingStarts(Time now) const;

 private:
  std::optional<Time> next(Time after) const;
  Time withJitter(Time due) const;

  const api::Automation& automation_;
  const SpecRef spec_;
  const bool jitter_;
  const Time created_, done_until_;
};

}  // namespace orvane::automations
