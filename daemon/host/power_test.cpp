/*
 * Drives the sleep detector and the keep-awake loop with a fake clock, hand-made power snapshots
 * and temporary homes. A second Keeper on the same home shows what the first one saved.
 */
#include "base/tasks.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "host/keep_awake.h"
#include "host/wake_guard.h"

namespace orvane::host {
namespace {

TEST(WakeGuard, TakesAGapBetweenTheClocksForASleep) {
  FakeClock clock;
  const Time start = clock.Now();
  WakeGuard guard(clock);
  // A gap of exactly the threshold is no sleep yet.
  clock.Set(start + 10s);
  EXPECT_EQ(guard.Deferring(), std::nullopt);

  // The last look saw wall 10s and monotonic 0s, so the next finds wall 3590s further on and
  // monotonic 5s: a gap of 3585s, recorded as 15s to 1h after the start.
  clock.Advance(5s);
  clock.Set(start + 1h);
  EXPECT_EQ(guard.Deferring(), "host woke recently");
  EXPECT_EQ(guard.SleepDuration(start, start + 2h), 1h - 15s);
  EXPECT_THAT(guard.SleepSpansMs(start + 30min, start + 2h),
              ElementsAre(std::pair(UnixMs(start + 30min), UnixMs(start + 1h))));
  clock.Advance(kWakeSettleWindow);
  EXPECT_EQ(guard.Deferring(), std::nullopt);
}

TEST(WakeGuard, PrefersWhatTheKernelReports) {
  const Time start = FromUnixSeconds(1'000'000);
  PowerSnapshot now{.wall = start};
  WakeGuard guard([&] { return now; });
  // The gap of 60s between the clocks would count as a sleep too, but the kernel's fresh span from
  // 10s to 40s takes its place.
  now = {.wall = start + 60s, .dark_wake = true, .kernel_wake_at = start + 40s, .kernel_sleep_at = start + 10s};
  EXPECT_EQ(guard.Deferring(), "host is in dark wake");
  EXPECT_EQ(guard.SleepDuration(start, now.wall), 30s);
}

TEST(Keeper, HoldsTheHostAwakeWhileAgentsWork) {
  const TempHome home;
  home.Script("bin/caffeinate", "exec sleep 100");
  FakeClock clock;
  Keeper keeper(home.path(), {});
  // Declared after the keeper and the clock that its task refers to, so it is destroyed before
  // them.
  TaskGroup loop;
  loop.Go("keeper", [&, worked = clock.Now()](const Context& ctx) {
    keeper.Run(ctx, clock, [&] { return std::vector{worked}; });
  });
  ASSERT_TRUE(Eventually([&] { return keeper.Held(); }));

  keeper.SetEnabled(false);
  EXPECT_FALSE(keeper.Held());
  EXPECT_FALSE(Keeper(home.path(), {}).Enabled());
  keeper.SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return keeper.Held(); }));
  // The time of the last work never moves, so each minute leaves it further behind until the
  // keeper lets go.
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(1min);
    return !keeper.Held();
  }));
}

TEST(Keeper, IsForcedOffByTheEnvironmentAndKeepsTheUsersChoice) {
  TempHome home;
  home.SetEnv("ORVANE_KEEP_AWAKE", " Off ");
  const LogCapture log;
  const struct {
    const char* minutes;
    Duration window;
  } windows[] = {{"", 10min}, {"15", 15min}, {"0", 10min}, {"-3", 10min}, {"soon", 10min}};
  for (const auto& c : windows) {
    home.SetEnv("ORVANE_KEEP_AWAKE_MINUTES", c.minutes);
    EXPECT_EQ(KeepAwakeConfig::FromEnv().window, c.window) << c.minutes;
  }
  EXPECT_THAT(log.text(), HasSubstr("keepawake: непонятное значение, окно по умолчанию env=ORVANE_KEEP_AWAKE_MINUTES "
                                    "value=soon"));

  Keeper keeper(home.path(), KeepAwakeConfig::FromEnv());
  EXPECT_TRUE(keeper.ForcedOff());
  keeper.SetEnabled(true);
  EXPECT_FALSE(keeper.Enabled());
  EXPECT_EQ(Settings(home.path()).Bool("keep_awake"), true);
  // A config that was not read from the environment lets the saved choice through.
  EXPECT_TRUE(Keeper(home.path(), {}).Enabled());
}

}  // namespace
}  // namespace orvane::host
