#include "base/backlog.h"

#include "base/tasks.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

// Readers that record their drops and let go of their part as their owners would.
struct Reader {
  explicit Reader(BacklogBudget& budget) : backlog(budget, [this] { ++drops; }) {}
  int drops = 0;
  Backlog backlog;
};

TEST(BacklogBudget, DropsThoseFurthestBehindUntilItsTotalFits) {
  FakeClock clock;
  BacklogBudget budget(100, clock);
  Reader far(budget), near(budget), newcomer(budget);
  far.backlog.Take(60);
  near.backlog.Take(30);
  clock.Advance(1s);  // the two have been behind for longer than the newcomer
  EXPECT_EQ(budget.held(), 90u);

  newcomer.backlog.Take(20);  // 110: the one furthest behind goes, and its part with it
  EXPECT_EQ(far.drops, 1);
  EXPECT_TRUE(far.backlog.dropped());
  EXPECT_EQ(budget.held(), 50u);
  EXPECT_EQ(budget.given_back(), 60u);

  far.backlog.Give(60);  // what a dropped reader gives back was given already
  far.backlog.Take(1000);
  EXPECT_EQ(budget.held(), 50u);
  EXPECT_EQ(far.drops, 1);

  clock.Advance(1s);
  newcomer.backlog.Take(90);  // now itself the furthest behind
  EXPECT_EQ(newcomer.drops, 1);
  EXPECT_EQ(near.drops, 0);
  EXPECT_EQ(budget.held(), 30u);
}

TEST(BacklogBudget, AmongEqualsDropsTheOneBehindForLongest) {
  FakeClock clock;
  BacklogBudget budget(100, clock);
  Reader first(budget), second(budget), third(budget);
  first.backlog.Take(40);
  clock.Advance(1s);
  second.backlog.Take(40);
  third.backlog.Take(40);
  EXPECT_EQ(first.drops, 1);
  EXPECT_EQ(second.drops + third.drops, 0);
}

TEST(BacklogBudget, AReaderThatGoesGivesItsPartBack) {
  FakeClock clock;
  BacklogBudget budget(100, clock);
  {
    Reader gone(budget);
    gone.backlog.Take(70);
    gone.backlog.Give(20);
    EXPECT_EQ(budget.held(), 50u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.given_back(), 70u);
  Reader next(budget);
  next.backlog.Take(100);
  EXPECT_EQ(next.drops, 0);
}

// An owner counts a chunk after it has queued it, and its reader may have taken it by then.
TEST(BacklogBudget, APartMayBeGivenBackBeforeItIsCounted) {
  FakeClock clock;
  BacklogBudget budget(100, clock);
  Reader reader(budget);
  reader.backlog.Give(1);
  EXPECT_FALSE(reader.backlog.dropped());
  reader.backlog.Take(1);
  EXPECT_FALSE(reader.backlog.dropped());
  EXPECT_EQ(budget.held(), 0u);
  reader.backlog.Take(100);
  EXPECT_EQ(reader.drops, 0);
}

// A waiter for what the readers give back wakes once they have given that much, by a return or by a drop, and
// otherwise when its time is up.
TEST(BacklogBudget, WakesWhoAwaitsWhatTheReadersGiveBack) {
  FakeClock clock;
  BacklogBudget budget(100, clock);
  Reader reader(budget), other(budget);
  reader.backlog.Take(80);
  for (const bool by_drop : {false, true}) {
    std::atomic<bool> woken = false;
    TaskGroup waiter;
    const size_t mark = budget.given_back() + 50;
    waiter.Go("waiter", [&](const Context& ctx) {
      budget.AwaitGivenBack(ctx, clock, mark, 1min);
      woken = true;
    });
    ASSERT_TRUE(clock.WaitForSleepers());
    reader.backlog.Give(by_drop ? 0 : 40);
    EXPECT_FALSE(woken);
    by_drop ? other.backlog.Take(80) : reader.backlog.Give(10);  // 110: the newcomer's 80 go
    waiter.Wait();
    EXPECT_TRUE(woken);
  }

  TaskGroup waiter;
  waiter.Go("waiter", [&](const Context& ctx) { budget.AwaitGivenBack(ctx, clock, budget.given_back() + 1, 1min); });
  ASSERT_TRUE(clock.WaitForSleepers());
  clock.Advance(1min);
  waiter.Wait();
}

// A dropped reader may still hold its part while it finishes what it cannot cut short: a reader that is about to hold
// what it took awaits that, until their owners have let go of enough of it, by a Give, a LetGo or the part's end.
TEST(BacklogBudget, WhoAwaitsRoomWaitsForWhatDroppedReadersLetGoOf) {
  FakeClock clock;
  BacklogBudget budget(100, clock);
  Reader first(budget), second(budget), newcomer(budget);
  auto gone = std::make_unique<Reader>(budget);
  first.backlog.Take(40);
  second.backlog.Take(30);
  gone->backlog.Take(20);
  newcomer.backlog.AwaitRoom(Patiently());  // nothing is left: at once
  clock.Advance(1s);
  newcomer.backlog.Take(60);  // 150: the first and the second go, but still hold what they held
  EXPECT_EQ(first.drops + second.drops, 2);
  EXPECT_EQ(budget.held(), 80u);
  EXPECT_EQ(budget.left(), 70u);

  std::atomic<bool> roomy = false;
  TaskGroup waiter;
  waiter.Go("waiter", [&](const Context& ctx) {
    newcomer.backlog.AwaitRoom(ctx);
    roomy = true;
  });
  first.backlog.Give(25);  // 80 and 45
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(roomy);
  second.backlog.LetGo();  // 80 and 15
  waiter.Wait();
  EXPECT_TRUE(roomy);
  first.backlog.Give(100);  // no more than it has left
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_EQ(budget.held(), 80u);

  clock.Advance(1s);
  gone->backlog.Take(50);  // 130: behind for longest, with most
  EXPECT_EQ(gone->drops, 1);
  EXPECT_EQ(budget.left(), 70u);
  gone.reset();
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_EQ(budget.held(), 60u);
}

}  // namespace
}  // namespace orvane
