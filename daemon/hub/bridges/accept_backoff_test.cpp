#include "hub/bridges/accept_backoff.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/testing/testing.h"

namespace orvane::hub {
namespace {

using namespace std::chrono_literals;

// A clock whose sleeps pass at once: each moves the clock on by its length and is written down.
class SteppingClock final : public Clock {
 public:
  Time Now() const override { return Time(since_start); }
  Instant Monotonic() const override { return Instant(24h + since_start); }
  bool Sleep(const Context& ctx, Duration d) override {
    pauses.push_back(d);
    since_start += d;
    return !ctx.Done();
  }

  Duration since_start{};
  std::vector<Duration> pauses;
};

Error tooManyFiles() { return Error::System(EMFILE, "accept"); }

TEST(AcceptBackoff, PausesDoubleUpToASecondAndAStreakOfThirtySecondsGivesUp) {
  SteppingClock clock;
  int calls = 0;
  const auto failing = [&](const Context&) -> std::optional<Socket> {
    ++calls;
    throw tooManyFiles();
  };
  const auto error = AcceptWithBackoff({}, clock, {}, failing, [](Socket) { FAIL() << "nothing was accepted"; });

  ASSERT_TRUE(error);
  EXPECT_THAT(error->what(), testing::HasSubstr("accept: too many open files"));
  const std::vector<Duration> first = {50ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s};
  ASSERT_GT(clock.pauses.size(), first.size());
  EXPECT_EQ(std::vector(clock.pauses.begin(), clock.pauses.begin() + first.size()), first);
  EXPECT_THAT(clock.pauses, testing::Each(testing::Le(1s)));
  // It gives up at the first failure 30 s or more after the streak began, and not before.
  EXPECT_GE(clock.since_start, 30s);
  EXPECT_LT(clock.since_start - clock.pauses.back(), 30s);
  EXPECT_EQ(calls, static_cast<int>(clock.pauses.size()) + 1);
}

TEST(AcceptBackoff, AConnectionEndsTheStreakAndThePausesStartOver) {
  SteppingClock clock;
  CancelScope scope;
  int served = 0;
  Duration streak_start{};
  // 20 s of failures, a connection, 25 s of failures, a connection, and then the listener's owner stops.
  const auto script = [&](const Context&) -> std::optional<Socket> {
    const Duration streak = clock.since_start - streak_start;
    if ((served == 0 && streak >= 20s) || (served == 1 && streak >= 25s)) {
      streak_start = clock.since_start;  // the next failure begins the next streak
      if (served == 1) scope.Cancel();
      return Socket::Pair().first;
    }
    throw tooManyFiles();
  };
  const auto error = AcceptWithBackoff(scope, clock, {}, script, [&](Socket client) {
    EXPECT_TRUE(client);
    ++served;
  });

  EXPECT_FALSE(error) << error->what();
  EXPECT_EQ(served, 2);
  EXPECT_EQ(std::ranges::count(clock.pauses, 50ms), 2);
  EXPECT_GE(clock.since_start, 45s);
}

TEST(AcceptBackoff, TheIntervalsAreArguments) {
  SteppingClock clock;
  const auto failing = [&](const Context&) -> std::optional<Socket> { throw tooManyFiles(); };
  const AcceptBackoff backoff{.min = 1s, .max = 3s, .give_up = 10s};
  EXPECT_TRUE(AcceptWithBackoff({}, clock, backoff, failing, [](Socket) {}));
  EXPECT_EQ(clock.pauses, (std::vector<Duration>{1s, 2s, 3s, 3s, 3s}));
}

TEST(AcceptBackoff, EndsQuietlyWhenTheListenerIsClosed) {
  SteppingClock clock;
  CancelScope scope;
  const auto closed = [&](const Context&) -> std::optional<Socket> {
    scope.Cancel();
    throw Error::System(EBADF, "accept");
  };
  EXPECT_FALSE(AcceptWithBackoff(scope, clock, {}, closed, [](Socket) {}));
  EXPECT_TRUE(clock.pauses.empty());
}

// A real listener that the kernel no longer lets accept, with a connection waiting: accepting fails each time, and
// the loop gives up rather than trying for ever.
TEST(AcceptBackoff, GivesUpOnARealListenerThatCannotAccept) {
  Listener listener = Listener::Tcp("127.0.0.1:0");
  const Socket waiting = DialTcp(Timeout(10s), listener.Address());
  ASSERT_EQ(::shutdown(listener.fd(), SHUT_RD), 0);
  SteppingClock clock;
  int served = 0;
  const auto error = AcceptWithBackoff(
      Timeout(60s), clock, {}, [&](const Context& ctx) { return listener.TryAccept(ctx); }, [&](Socket) { ++served; });
  ASSERT_TRUE(error);
  EXPECT_THAT(error->what(), StartsWith("accept: "));
  EXPECT_EQ(served, 0);
  EXPECT_GE(clock.since_start, 30s);
}

}  // namespace
}  // namespace orvane::hub
