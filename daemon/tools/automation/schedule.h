// Schedules as an agent or a user writes them ("--weekdays mon-fri --at 9:00"), and as they are shown.
#pragma once

#include "base/env.h"
#include "tools/files/proposal_file.h"

namespace orvane::tools {

struct ScheduleInput {
  std::string daily, weekdays, at;
  std::string every;  // "4h", "1d"; holds over `every_hours`
  uint32_t every_hours = 0;

  bool empty() const { return *this == ScheduleInput(); }
  bool operator==(const ScheduleInput&) const = default;

  // Throws unless it is exactly one sound schedule.
  ScheduleSpec Parse(const std::string& tz) const;
};

// This machine's time zone by name; empty when it cannot be told.
std::string LocalTZ(const Env& env);

// "daily 09:00 Europe/Berlin", "mon-fri 09:30", "every 24h"; "-" for none.
std::string DescribeSchedule(const api::Schedule& schedule);

}  // namespace orvane::tools
