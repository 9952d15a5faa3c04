/*
 * Checks schedules in two tables: inputs that must parse, compared by their description, and
 * inputs that must be refused, compared by their error.
 */
#include "tools/automation/schedule.h"

#include "base/testing/testing.h"

namespace orvane::tools {
namespace {

TEST(Schedule, IsReadAndDescribed) {
  // "fri-mon" runs over the end of the week and comes back sorted from Monday; "wed-tue" covers
  // all seven days. 366 days make 8784 hours, the longest interval allowed.
  const std::pair<ScheduleInput, const char*> cases[] = {
      {{.daily = "9:00"}, "daily 09:00 UTC"},
      {{.weekdays = "Monday-fri", .at = "09:30"}, "mon-fri 09:30 UTC"},
      {{.weekdays = "fri-mon", .at = "23:59"}, "mon,fri,sat,sun 23:59 UTC"},
      {{.weekdays = "sun,, sat", .at = "0:05"}, "sat,sun 00:05 UTC"},
      {{.weekdays = "wed-tue", .at = "7:05"}, "every day 07:05 UTC"},
      {{.every = " 4H"}, "every 4h"},
      {{.every = "366d"}, "every 8784h"},
      {{.every_hours = 12}, "every 12h"},
  };
  // Going through Proto() also checks the conversion between parsing and describing.
  for (const auto& [input, described] : cases) EXPECT_EQ(DescribeSchedule(input.Parse("UTC").Proto()), described);
}

TEST(Schedule, RefusesWhatIsNotOne) {
  // 367 days lie just above the limit, while 178956971 days would wrap to 8 hours in 32 bits if
  // multiplied first.
  const std::pair<ScheduleInput, const char*> cases[] = {
      {{}, "give exactly one of"},
      {{.daily = "9:00", .every = "4h"}, "give exactly one of"},
      {{.daily = "9:00", .at = "9:00"}, "--daily takes the time itself"},
      {{.daily = "7:5"}, R"(time "7:5": want HH:MM)"},
      {{.daily = "24:00"}, "want HH:MM"},
      {{.weekdays = "mon"}, "--weekdays needs --at"},
      {{.weekdays = "mo", .at = "x"}, R"(weekdays "mo": want days like)"},
      {{.weekdays = ",,", .at = "9:00"}, "no days"},
      {{.every = "367d"}, R"(interval "367": want hours like)"},
      {{.every = "178956971d"}, "want hours like"},
      {{.every = "0h"}, "want hours like"},
      {{.every_hours = 9000}, "interval 9000 h: want 1..8784"},
  };
  // Each text is only a part of the message.
  for (const auto& c : cases) EXPECT_THAT([&] { c.first.Parse(""); }, ThrowsText(c.second));
}

}  // namespace
}  // namespace orvane::tools
