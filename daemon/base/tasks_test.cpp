#include "base/tasks.h"

#include "base/io.h"
#include "base/queue.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

TEST(Error, KeepsWhatItIsWhenWrapped) {
  static constexpr Sentinel kInner{"inner"}, kOuter{"outer"};
  const Error error = Error(kInner).WithCode(Code::kNotFound).Wrap("step {}", 1).WithSentinel(kOuter);
  EXPECT_EQ(error.message(), "step 1: inner");
  EXPECT_TRUE(error.Is(kInner) && error.Is(kOuter));
  EXPECT_THAT([&] { FailingAs(Code::kInternal, [&] { throw error; }); }, ThrowsCode(Code::kNotFound));
}

TEST(TaskGroup, CancelsEveryKindOfWaitAndLogsFailures) {
  const LogCapture captured;
  Queue<int> queue;
  Latch latch;
  Semaphore none(0);
  Pipe pipe = Pipe::Open();
  Stream silent(std::move(pipe.read));
  std::atomic<int> ended = 0;
  {
    TaskGroup tasks;
    tasks.Go("queue", [&](const Context& ctx) { ended += !queue.Pop(ctx); });
    tasks.Go("latch", [&](const Context& ctx) { ended += !latch.Wait(ctx); });
    tasks.Go("sleep", [&](const Context& ctx) { ended += !CancelScope(ctx).context().Sleep(1h); });
    tasks.Go("permit", [&](const Context& ctx) { const Permit permit = none.Acquire(ctx); });
    tasks.Go("read", [&](const Context& ctx) { ReadAll(ctx, silent); });
    tasks.Go("broken", [](const Context&) { throw std::runtime_error("boom"); });
    EXPECT_FALSE(tasks.Wait(Timeout(20ms)));
  }
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(captured.text(), "ERROR task failed task=broken err=boom\n");
  EXPECT_THAT([&] { ReadAll(Timeout(1ms), silent); }, ThrowsCode(Code::kDeadlineExceeded));
}

TEST(Queue, HandsOverEverythingThroughANarrowPassage) {
  Queue<int> queue(1);
  std::atomic<int> sum = 0;
  TaskGroup consumer;
  consumer.Go("sum", [&](const Context& ctx) {
    while (const auto item = queue.Pop(ctx)) sum += *item;
  });
  InParallel(8, [&](size_t) {
    for (int i = 0; i < 100; ++i) queue.Push({}, 1);
  });
  queue.Close();
  consumer.Wait();
  EXPECT_EQ(sum, 800);
  EXPECT_FALSE(queue.TryPush(1));
}

TEST(KeyedMutex, LocksEachKeyApart) {
  KeyedMutex mutex;
  Permit held = mutex.Lock({}, "a");
  EXPECT_FALSE(mutex.TryLock("a"));
  EXPECT_TRUE(mutex.TryLock("b"));
  held.reset();
  EXPECT_TRUE(mutex.TryLock("a"));
}

// Three holders that each took a third and want more would wait for each other for ever: one gives up, and its bytes
// let the other two go on.
TEST(ByteBudget, AHolderGivesUpRatherThanWaitForThoseWhoWaitForIt) {
  ByteBudget budget(300);
  std::atomic<int> finished = 0, refused = 0;
  Latch all_hold;
  std::atomic<int> holding = 0;
  {
    std::vector<std::jthread> holders;
    for (int i = 0; i < 3; ++i) {
      holders.emplace_back([&] {
        ByteBudget::Share share(budget);
        ASSERT_TRUE(share.Take({}, 100));
        if (++holding == 3) all_hold.Set();
        all_hold.Wait({});
        // Long enough that a holder that waited for ever fails the test instead of hanging it.
        (share.Take(Context().WithTimeout(30s), 50) ? finished : refused)++;
      });
    }
  }
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(refused, 1);

  ByteBudget::Share alone(budget);
  EXPECT_TRUE(alone.Take({}, 300));
}

// When a holder that went on alone gives all back, every other holder may be waiting for a moment, and the first of
// them to wake need not be the one that can go on now: it waits for that one rather than give up. Here the one that
// goes on has its whole body and waits to decode it, and the others each hold a part of theirs, with no room left.
TEST(ByteBudget, AHolderWaitsForOneThatCanGoOnOnceTheLastToGoOnHasGivenBack) {
  constexpr size_t kBudget = 320, kPart = 35, kPiece = 4, kDecoding = 90;
  // Several times, since which waiter wakes first is the system's to choose.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ByteBudget budget(kBudget);
    auto last = std::make_unique<ByteBudget::Share>(budget);  // decoded, its call under way
    last->Claim(kDecoding);
    ASSERT_TRUE(last->Take({}, kDecoding));
    ByteBudget::Share decoding(budget);  // its body whole, about to be decoded beside it
    decoding.Claim(2 * kDecoding);
    ASSERT_TRUE(decoding.Take({}, kDecoding));
    std::vector<std::unique_ptr<ByteBudget::Share>> reading;  // bodies on their way, that fill what is left
    for (int i = 0; i < 4; ++i) {
      reading.push_back(std::make_unique<ByteBudget::Share>(budget));
      reading.back()->Claim(190);
      ASSERT_TRUE(reading.back()->Take({}, i < 3 ? kPart : kBudget - 2 * kDecoding - 3 * kPart));
    }
    std::atomic<int> refused = 0, waiting = 0;
    {
      std::vector<std::jthread> holders;
      // Long enough that a holder that waited for ever fails the test instead of hanging it.
      const Context ctx = Context().WithTimeout(30s);
      holders.emplace_back([&] {
        ++waiting;
        if (!decoding.Take(ctx, kDecoding, 10s)) ++refused;
        decoding.Give(2 * kDecoding);
      });
      for (auto& share : reading) {
        holders.emplace_back([&] {
          ++waiting;
          if (!share->Take(ctx, kPiece, 10s)) ++refused;
          share.reset();
        });
      }
      while (waiting < 5) std::this_thread::yield();
      // Until each waits within: one that comes later only finds room.
      std::this_thread::sleep_for(100ms);
      last.reset();
    }
    EXPECT_EQ(refused, 0);
  }
}

// Four holders that each claim half of the budget and take it a piece at a time: rather than each take a quarter and
// wait for the others, they take it in turn, and none is refused.
TEST(ByteBudget, HoldersThatClaimMoreThanTheBudgetTogetherGoInTurn) {
  ByteBudget budget(300);
  std::atomic<int> finished = 0;
  {
    std::vector<std::jthread> holders;
    for (int i = 0; i < 4; ++i) {
      holders.emplace_back([&] {
        ByteBudget::Share share(budget);
        share.Claim(150);
        // Long enough that a holder that waited for ever fails the test instead of hanging it.
        const Context ctx = Context().WithTimeout(30s);
        for (int taken = 0; taken < 150; taken += 10) {
          if (!share.Take(ctx, 10, 10s)) return;
          std::this_thread::yield();
        }
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 4);
}

// Returns that come now and then renew a waiter's patience, but never beyond its wait in all.
TEST(ByteBudget, AWaiterThatATrickleOfReturnsKeepsWaitingGivesUpInTheEnd) {
  ByteBudget budget(100'000);
  ByteBudget::Share holder(budget);
  ASSERT_TRUE(holder.Take({}, 100'000));
  std::atomic<bool> waited = false;
  std::atomic<size_t> given = 0;
  std::jthread trickle([&](std::stop_token stop) {
    for (; !stop.stop_requested() && !waited && given < 100'000; ++given) {
      holder.Give(1);
      std::this_thread::sleep_for(2ms);
    }
  });
  ByteBudget::Share waiter(budget);
  // Long enough that a waiter that waited for ever fails the test instead of hanging it.
  const Context ctx = Context().WithTimeout(60s);
  EXPECT_FALSE(waiter.Take(ctx, 100'000, 200ms, 500ms));
  waited = true;
  EXPECT_FALSE(ctx.Done()) << "the waiter waited for as long as the test";
  EXPECT_LT(given, 100'000u) << "the waiter waited until the returns ended";
}

TEST(Wakeup, EndsAPauseEarlyAndIsNotLost) {
  FakeClock clock;
  Wakeup wakeup;
  std::atomic<int> steps = 0;
  wakeup.Notify();
  wakeup.Notify();
  TaskGroup tasks;
  tasks.Go("loop", [&](const Context& ctx) {
    while (wakeup.Wait(ctx, clock, 1min)) ++steps;
  });
  ASSERT_TRUE(Eventually([&] { return steps == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers());
  clock.Advance(1min);
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_EQ(steps, 2);
}

// Each watcher hears of what comes while it watches, however long after, and one that has stopped watching does not.
TEST(Watchers, NotifyEveryWakeupThatWatchesThem) {
  Watchers watchers;
  Wakeup first, second;
  const Permit watching_first = watchers.Watch(first);
  Permit watching_second = watchers.Watch(second);
  watchers.NotifyAll();
  FakeClock clock;
  EXPECT_TRUE(first.Wait(Context(), clock, Duration::max()));
  EXPECT_TRUE(second.Wait(Context(), clock, Duration::max()));
  watching_second.reset();
  watchers.NotifyAll();
  EXPECT_TRUE(first.Wait(Context(), clock, Duration::max()));
  std::atomic<int> woken = 0;
  TaskGroup tasks;
  tasks.Go("loop", [&](const Context& ctx) {
    while (second.Wait(ctx, clock, 1min)) ++woken;
  });
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_EQ(woken, 0) << "notified after it stopped watching";
}

// A loop that has found nothing to look at and is about to wait: what starts just then, and says so, is not lost on it.
// It takes a step an interval later, and goes on taking them while there is something; once there is nothing it waits
// again, and the next start wakes it as the first did.
TEST(RunEveryWhileBusy, StepsForWhatStartsAsItGoesToWait) {
  constexpr Duration kInterval = 1s;
  FakeClock clock;
  Wakeup started;
  std::atomic<int> running = 0, looks = 0, steps = 0;
  const auto busy = [&] {
    const bool found = running > 0;
    if (looks++ == 0) {
      ++running;
      started.Notify();
    }
    return found;
  };
  TaskGroup tasks;
  tasks.Go("loop", [&](const Context& ctx) {
    RunEveryWhileBusy(ctx, clock, kInterval, "test", started, busy, [&] { ++steps; });
  });
  ASSERT_TRUE(clock.WaitForSleepers());
  clock.Advance(kInterval);
  ASSERT_TRUE(Eventually([&] { return steps == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers());  // it found something again
  running = 0;
  clock.Advance(kInterval);
  ASSERT_TRUE(Eventually([&] { return steps == 2 && looks == 3; }));
  running = 1;
  started.Notify();
  ASSERT_TRUE(clock.WaitForSleepers());
  clock.Advance(kInterval);
  EXPECT_TRUE(Eventually([&] { return steps == 3; }));
}

}  // namespace
}  // namespace orvane
