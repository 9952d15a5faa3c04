/*
 * Tests the texts of parse errors, the searches in both directions, and the choice among several
 * triggers. The search cases run in Berlin time to cross the clock changes of 29 March and 25
 * October 2026, and each row checks Prev and Next from the same instant. The last test puts fixed
 * answers in place of the schedule callbacks, so that its cron triggers alone are really searched.
 */
#include "flow/cron.h"

#include "base/testing/testing.h"

namespace orvane::flow {
namespace {

Time at(std::string_view text) { return ParseRfc3339(text).value(); }

TEST(Cron, RefusesBadExpressions) {
  // The expected texts include the field name that parseField puts in front. The trailing comma in
  // "1," yields an empty item, hence the bad value "".
  const std::pair<const char*, const char*> cases[] = {
      {"0 9 * *", "cron \"0 9 * *\": want 5 fields (minute hour day month weekday)"},
      {"60 * * * *", "cron minute: \"60\" is out of 0-59"},
      {"0 5-x * * *", "cron hour: bad range \"5-x\""},
      {"0 0 1, * *", "cron day: bad value \"\""},
      {"0 0 1 */0 *", "cron month: bad step in \"*/0\""},
      {"0 9 * * mon", "cron weekday: bad value \"mon\""},
      {"0,58 * * * *", "cron runs more often than every 5 minutes"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { ParseCron(c.first); }, ThrowsText(c.second));
}

TEST(Cron, FindsTheNeighbouringMatches) {
  // In the fourth row 1 January 2026, a Thursday, matches by its day and 5 January by being a
  // Monday, as both fields are restricted.
  const struct {
    const char *expression, *from, *previous, *next;
  } cases[] = {
      {"0 9 * * *", "2026-01-02T09:00:30+01:00", "2026-01-02T09:00:00+01:00", "2026-01-03T09:00:00+01:00"},
      {"5/15 * * * *", "2026-01-02T09:51:00+01:00", "2026-01-02T09:50:00+01:00", "2026-01-02T10:05:00+01:00"},
      {"0 9 * * 7", "2026-01-02T00:00:00+01:00", "2025-12-28T09:00:00+01:00", "2026-01-04T09:00:00+01:00"},
      {"0 9 1 * 1", "2026-01-02T00:00:00+01:00", "2026-01-01T09:00:00+01:00", "2026-01-05T09:00:00+01:00"},
      {"0 0 29 2 *", "2026-01-02T00:00:00+01:00", "2024-02-29T00:00:00+01:00", "2028-02-29T00:00:00+01:00"},
      // The hour that is skipped, and the one that comes twice.
      {"30 2 * * *", "2026-03-29T03:10:00+02:00", "2026-03-28T02:30:00+01:00", "2026-03-30T02:30:00+02:00"},
      {"30 2 * * *", "2026-03-29T00:00:00+01:00", "2026-03-28T02:30:00+01:00", "2026-03-30T02:30:00+02:00"},
      {"0 4 * * *", "2026-10-25T02:30:00+01:00", "2026-10-24T04:00:00+02:00", "2026-10-25T04:00:00+01:00"},
      // A time of day that comes twice fires the first time; what the expression repeats every hour or minute fires at
      // both, as it would by the hours that pass.
      {"30 2 * * *", "2026-10-25T02:40:00+02:00", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"},
      {"30 2 * * *", "2026-10-25T02:40:00+01:00", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"},
      {"30 1-3 * * *", "2026-10-25T02:31:00+02:00", "2026-10-25T02:30:00+02:00", "2026-10-25T03:30:00+01:00"},
      {"30 * * * *", "2026-10-25T02:31:00+02:00", "2026-10-25T02:30:00+02:00", "2026-10-25T02:30:00+01:00"},
      {"*/30 2 * * *", "2026-10-25T02:10:00+01:00", "2026-10-25T02:00:00+01:00", "2026-10-25T02:30:00+01:00"},
  };
  const TimeZone berlin = TimeZone::Load("Europe/Berlin");
  for (const auto& c : cases) {
    // Formatting in the same zone puts the offset into the text, which is what tells the two
    // readings of a repeated hour apart.
    EXPECT_EQ(FormatRfc3339(ParseCron(c.expression).Prev(at(c.from), berlin).value(), berlin), c.previous);
    EXPECT_EQ(FormatRfc3339(ParseCron(c.expression).Next(at(c.from), berlin).value(), berlin), c.next);
  }
  // 31 February never comes, so only the horizon ends this search.
  EXPECT_FALSE(ParseCron("0 0 31 2 *").Next(Now(), berlin));
}

TEST(Cron, CombinesAWorkflowsTriggers) {
  // The first trigger names a zone that does not load. Were it evaluated, its hourly expression
  // would win the first check below with 07:00.
  const api::Workflow workflow = Load(R"(triggers:
- cron: {expr: '0 * * * *', tz: Mars/Base}
- cron: {expr: '0 9 * * *', tz: UTC}
- schedule: {})");
  const Time nine = at("2026-01-02T09:00:00Z");
  const Schedules schedules{.next = [&](auto&&...) { return nine + 2h; }, .last_due = [&](auto&&...) { return nine; }};
  // From 06:00 the cron trigger's 09:00 comes before the schedule's fixed 11:00; from 09:00 its
  // next match is a day away, and the schedule wins.
  EXPECT_EQ(NextFire(workflow, schedules, {}, nine - 3h), nine);
  EXPECT_EQ(NextFire(workflow, schedules, {}, nine), nine + 2h);
  // The cron and schedule triggers both answer 09:00, and the one declared first is kept.
  EXPECT_EQ(LastFire(workflow, schedules, {}, nine - 1h, nine + 1h).value().trigger, &workflow.triggers(1));
  // With `base` at 09:00 that same answer is no longer later than it.
  EXPECT_FALSE(LastFire(workflow, schedules, {}, nine, nine + 1h));
}

}  // namespace
}  // namespace orvane::flow
