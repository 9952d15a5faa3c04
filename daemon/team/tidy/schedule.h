// When an employee's daily tidy-up is due. Pure functions.
#pragma once

#include "team/store/store.h"

namespace orvane::team {

// How late a tidy-up may still run, as after a night in which the host slept.
inline constexpr Duration kTidyCatchupWindow = 6h;

// Throws for a time that is not "HH:MM" and for a bad model name. Both may be empty.
void ValidateTidyConfig(const api::MemoryTidyConfig& config);

// Under 15 minutes, and fixed for one employee and date: it spreads the tidy-ups that are set to one time.
Duration TidyJitter(std::string_view employee_id, Time slot, const TimeZone& zone);

struct TidySlot {
  Time nominal;         // the time that the user chose, on its date
  bool missed = false;  // it is too late to run
};

// The last slot that has fired, unless it was dealt with.
std::optional<TidySlot> TidyDue(const TidyRecord& record, Time now, const TimeZone& zone);

}  // namespace orvane::team
