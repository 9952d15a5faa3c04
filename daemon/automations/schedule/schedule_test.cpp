/*
 * Checks the schedule functions on fixed UTC times, then the scheduler through the whole service
 * with a clock that the tests move by hand. Most scheduler tests call the tick themselves. The
 * last two run the service's real loop in a task group, and advance the clock when something is
 * sleeping on it.
 */
#include "automations/schedule/schedule.h"

#include "automations/testing/fixture.h"

namespace orvane::automations {
namespace {

Time at(const std::string& utc) { return ParseRfc3339(utc + ":00Z").value(); }
// The text starts with the rest of the kind's name and may go on with further fields, as in "DAILY
// minute_of_day: 540".
api::Schedule scheduleOf(const std::string& text) { return TextProto("kind: SCHEDULE_KIND_" + text); }

TEST(Schedule, RefusesWhatCannotFire) {
  const std::pair<const char*, const char*> cases[] = {
      {"DAILY minute_of_day: 1440", "minute_of_day 1440: want 0..1439"},
      {"WEEKLY", "weekdays 0x0: want at least one day, bits 0..6"},
      {"WEEKLY weekdays: 128", "weekdays 0x80"},
      {"INTERVAL every_hours: 8785", "every_hours 8785: want 1..8784"},
      {"MANUAL tz: 'Mars/Olympus'", R"(time zone "Mars/Olympus": )"},
      {"UNSPECIFIED", "schedule kind SCHEDULE_KIND_UNSPECIFIED is not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { ValidateSchedule(scheduleOf(c.first)); }, ThrowsText(c.second));
    // The same bad schedule that validation refuses with an error must give no fire time, and must
    // not throw.
    EXPECT_FALSE(Next(scheduleOf(c.first), {}, at("2026-01-05T00:00")));
  }
}

TEST(Schedule, FindsTheNextFire) {
  const struct {
    const char *schedule, *after, *next;
  } cases[] = {
      {"DAILY minute_of_day: 540 tz: 'UTC'", "2026-01-05T08:59", "2026-01-05T09:00"},
      {"DAILY minute_of_day: 540 tz: 'UTC'", "2026-01-31T09:00", "2026-02-01T09:00"},
      {"WEEKLY weekdays: 2 tz: 'UTC'", "2026-01-06T12:00", "2026-01-12T00:00"},
      // In Berlin 02:30 does not exist on 29 March, and comes twice on 25 October.
      {"DAILY minute_of_day: 150 tz: 'Europe/Berlin'", "2026-03-28T12:00", "2026-03-29T01:30"},
      {"DAILY minute_of_day: 150 tz: 'Europe/Berlin'", "2026-10-24T12:00", "2026-10-25T00:30"},
      {"DAILY minute_of_day: 150 tz: 'Europe/Berlin'", "2026-10-25T00:30", "2026-10-26T01:30"},
      {"INTERVAL every_hours: 1", "2026-01-05T07:00", "2026-01-05T11:00"},
      {"INTERVAL every_hours: 1", "2026-01-05T11:00", "2026-01-05T12:00"},
  };
  for (const auto& c : cases) {
    // Every case is created at 10:00 on 5 January, which matters to the intervals alone: asked
    // from 07:00, the hourly one first fires at 11:00. In Berlin the skipped 02:30 becomes 03:30
    // summer time, 01:30 UTC. The repeated one fires at 00:30 UTC, and asking from that very
    // moment gives the next day, not the second 02:30.
    EXPECT_EQ(Next(scheduleOf(c.schedule), at("2026-01-05T10:00"), at(c.after)), at(c.next)) << c.schedule << c.after;
  }
}

TEST(Schedule, OnlyTheLatestDueTimeCounts) {
  const Time created = at("2026-01-05T10:00");
  const api::Schedule hourly = scheduleOf("INTERVAL every_hours: 1");
  // 150 minutes hold two whole hours, so the fire at one hour is passed over. With the base at two
  // hours, the next line finds nothing new.
  EXPECT_EQ(LastDue(hourly, created, created, created + 150min), created + 2h);
  EXPECT_FALSE(LastDue(hourly, created, created + 2h, created + 150min));
  // The base lies far before the creation here, yet the creation time still must not count as a
  // fire.
  EXPECT_FALSE(LastDue(hourly, created, {}, created + 59min));
  EXPECT_EQ(LastDue(scheduleOf("DAILY tz: 'UTC'"), created, created, at("2026-03-01T10:00")), at("2026-03-01T00:00"));
}

TEST(Schedule, JitterStaysWithinAFifthOfTheGap) {
  const Time due = FromUnixMs(1700000000000);
  // Pins the hash and the text fed to it: a change to either would move the start of fires that
  // are already shown to users.
  EXPECT_EQ(Jitter("abc", due, std::nullopt), 51s);
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_LT(Jitter(id, due, due + 1min), 12s);
  EXPECT_EQ(Jitter("abc", due, due + 4s), 0s);
}

class SchedulerTest : public ServiceTest {
 protected:
  // The doubled braces are how fmt writes single ones, so the text reads triggers: [{schedule:
  // {daily_at: '13:00'}}].
  std::string addDaily(const std::string& time) {
    return Add(OneStep("Daily", fmt::format("triggers: [{{schedule: {{daily_at: '{}'}}}}]", time)));
  }
};

// The cases follow one another on one automation, each one `late` after a later 13:00. Two minutes
// is still on time, 73 hours is caught up for the latest day only, and exactly six hours is
// already missed.
TEST_F(SchedulerTest, AFireIsOnTimeCaughtUpOrMissed) {
  const struct {
    Duration late;
    api::RunTrigger trigger;
    const char* standing;
  } cases[] = {{2min, api::RUN_TRIGGER_SCHEDULE, "RUNNING"},
               {3 * 24h + 1h, api::RUN_TRIGGER_CATCHUP, "RUNNING"},
               {6h, api::RUN_TRIGGER_SCHEDULE, "SKIPPED: missed"}};
  const std::string id = addDaily("13:00");
  Time due = at("2026-01-05T13:00");
  size_t fires = 0;
  for (const auto& c : cases) {
    clock.Advance(due + c.late - clock.Now());
    // The integer division keeps whole days: 73 h becomes 72 h, so the fire expected is the one
    // three days on, an hour ago. The 2 min and 6 h cases add nothing.
    due += c.late / 24h * 24h;
    Tick();
    // The second tick after a restart must find the same fire already dealt with, which shows that
    // this is remembered in the store and not in memory.
    Restart();
    Tick();
    const auto runs = RunsOf(id);
    ASSERT_THAT(runs, SizeIs(++fires));
    EXPECT_EQ(runs.back().scheduled_at_ms(), UnixMs(due));
    EXPECT_EQ(runs.back().trigger(), c.trigger);
    EXPECT_EQ(Standing(runs.back()), c.standing);
    // Ends the run of this case, so that the next fire does not meet one still active.
    service->CancelWorkspace("space");
    due += 24h;
  }
}

TEST_F(SchedulerTest, StartsAtTheTimeShownWhichIncludesTheJitter) {
  jitter = true;
  Restart();
  // Due a minute before it was made: that fire never happens, and is not shown.
  const std::string id = addDaily("11:59");
  const Time due = at("2026-01-06T11:59"), start = due + Jitter(id, due, due + 24h);
  EXPECT_EQ(Get(id).next_run_ms(), UnixMs(start));
  EXPECT_THAT(Get(id).next_runs_ms(), SizeIs(3));

  // One second before the start, the due time itself may have passed already. The fire must
  // neither run yet nor vanish from the times shown.
  clock.Advance(start - 1s - clock.Now());
  Tick();
  EXPECT_THAT(RunsOf(id), IsEmpty());
  EXPECT_EQ(Get(id).next_run_ms(), UnixMs(start));
  clock.Advance(1s);
  Tick();
  // The run records the time of the schedule, without the jitter; the same value is what
  // identifies the fire.
  EXPECT_EQ(RunsOf(id).at(0).scheduled_at_ms(), UnixMs(due));
}

TEST_F(SchedulerTest, WaitsAfterAWakeAndNeverCatchesUpAcrossBeingOff) {
  const std::string id = addDaily("13:00");
  api::Automation off = Get(addDaily("13:00"));
  off.set_enabled(false);
  Save(off);
  // The sleep carries the clock past 13:00, but a tick right after the wake is put off, so nothing
  // fires yet.
  SleepHost(2h);
  Tick();
  EXPECT_THAT(RunsOf(id), IsEmpty());

  // Switched on again only after 13:00 has passed. The other automation, enabled throughout,
  // catches up on that fire, and this one must not.
  off.set_enabled(true);
  Save(off);
  clock.Advance(121s);
  Tick();
  EXPECT_EQ(RunsOf(id).at(0).trigger(), api::RUN_TRIGGER_CATCHUP);
  EXPECT_THAT(RunsOf(off.id()), IsEmpty());
}

TEST_F(SchedulerTest, TwoAdmissionsOfOneDueTimeMakeOneRun) {
  const Record record = parts().core.RequireAutomation(addDaily("13:00"));
  const RunRequest fire{.trigger = api::RUN_TRIGGER_SCHEDULE, .scheduled_at_ms = UnixMs(at("2026-01-05T13:00"))};
  EXPECT_TRUE(parts().admission.Admit(record, fire));
  // Admission itself refuses the repeat by returning nothing, so a due time offered twice does no
  // harm.
  EXPECT_FALSE(parts().admission.Admit(record, fire));
}

TEST_F(SchedulerTest, TheLoopCanBeRunAgainAndReadsNoYamlWhileIdle) {
  const std::string id = Add(OneStep("Hourly", "triggers: [{schedule: {every_hours: 1}}]"));
  // Taken after the automation is stored, so that any text parsed by the loop itself would show up
  // in the comparison at the end.
  const uint64_t texts_read = parts().core.specs.misses();
  node.script = [](const auto&) { return Succeeded(); };
  for (size_t round = 1; round <= 2; ++round) {
    TaskGroup loop;
    loop.Go("loop", [&](const Context& ctx) { service->Run(ctx); });
    // The loop of the runs always waits on the clock, for the next tick or, with a run in flight, for its next poll;
    // the others wait on it only while they have something to look at.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1h);
    ASSERT_TRUE(Eventually([&] {
      // Time moves only when something sleeps on the clock; otherwise the check merely looks
      // again, and time does not run ahead of the loop's work.
      clock.Advance(clock.WaitForSleepers(1) ? 5s : 0s);
      return StandingsOf(id) == Strings(round, "SUCCEEDED");
    }));
    loop.Stop();
    service->Close();
    service->Reopen();
  }
  EXPECT_EQ(parts().core.specs.misses(), texts_read);
}

// A live upgrade whose exec fails closes the store under the loop and opens it again. A run in flight then is still
// followed at the poll's pace, not only at the next minute's tick.
TEST_F(SchedulerTest, ARunInFlightIsPolledAgainOnceTheStoreIsBack) {
  const std::string id = Add(OneStep("Hourly", "triggers: [{schedule: {every_hours: 1}}]"));
  node.script = [](const auto&) { return Running(); };
  TaskGroup loop;
  loop.Go("loop", [&](const Context& ctx) { service->Run(ctx); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1h);
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(clock.WaitForSleepers(1) ? 5s : 0s);
    return StandingsOf(id) == Strings{"RUNNING"} && !node.started().empty();
  }));
  // Closing the store earlier could catch the start of the run half way, and the test is about a
  // run already in flight.
  ASSERT_TRUE(clock.WaitForSleepers(2));  // the poll and the live progress, the run's start done
  service->Close();
  // While the store is closed, the count of runs in flight cannot be read. The loop must take that
  // as busy and go on sleeping for the poll interval.
  for (int pass = 0; pass < 2; ++pass) {  // the first may still answer a move of the run before
    clock.Advance(5s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  service->Reopen();
  node.Report(node.started().at(0).run_id(), Succeeded());

  // Half of the 60 s tick interval. Once it is used up the clock stands still, so a loop that
  // waited for the tick would leave the run RUNNING and fail the test.
  constexpr Duration kWellBeforeTheTick = 30s;
  Duration passed{};
  EXPECT_TRUE(Eventually([&] {
    if (passed < kWellBeforeTheTick && clock.WaitForSleepers(1)) {
      clock.Advance(1s);
      passed += 1s;
    }
    return StandingsOf(id) == Strings{"SUCCEEDED"};
  })) << "still running "
      << std::chrono::duration_cast<std::chrono::seconds>(passed).count() << " s after the store came back";
  loop.Stop();
}

}  // namespace
}  // namespace orvane::automations
