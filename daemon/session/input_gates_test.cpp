#include "session/input_gates.h"

#include "base/tasks.h"
#include "base/testing/testing.h"
#include "session/pty/session.h"

namespace orvane::session {
namespace {

class InputGatesTest : public ::testing::Test {
 protected:
  InputGatesTest() : window_(Session::Create(home_.path(), {.id = "w", .argv = {"cat"}})) {}
  ~InputGatesTest() override {
    Try([&] { window_->Kill(SIGKILL); });
  }

  // Applies one piece of input and counts its deliveries.
  uint64_t apply(const std::string& client, uint64_t seq, const Context& ctx = Patiently()) {
    return gates_.Apply(ctx, *window_, client, seq, [&] { ++delivered_; });
  }

  // Input that stays under way, as a task of `tasks`, from `entered` until `go`.
  void holdInput(TaskGroup& tasks, const SessPtr& window, const std::string& client, uint64_t seq, Latch& entered,
                 Latch& go) {
    tasks.Go("on its way", [this, window, client, seq, &entered, &go](const Context&) {
      gates_.Apply(Patiently(), *window, client, seq, [&] {
        entered.Set();
        go.Wait(Patiently());
      });
    });
  }

  TempHome home_;
  SessPtr window_;
  InputGates gates_;
  std::atomic<int> delivered_ = 0;
};

TEST_F(InputGatesTest, DeliverEachNumberOfAClientOnce) {
  const struct {
    const char* client;
    uint64_t seq, applied;
    int delivered;  // in all, after this one
  } cases[] = {
      {"a", 1, 1, 1}, {"a", 1, 1, 1}, {"a", 3, 3, 2}, {"a", 2, 3, 2}, {"b", 2, 2, 3},
      {"a", 0, 3, 4}, {"a", 0, 3, 5}, {"", 5, 0, 6},  {"", 5, 0, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.client, c.seq), c.applied) << c.client << " " << c.seq;
    EXPECT_EQ(delivered_, c.delivered) << c.client << " " << c.seq;
  }
  // What the delivery throws records nothing, and leaves the gate open.
  EXPECT_THROW(gates_.Apply(Patiently(), *window_, "a", 4, [] { throw Error("broken"); }), Error);
  EXPECT_EQ(apply("a", 4), 4u);
  EXPECT_EQ(delivered_, 8);
}

TEST_F(InputGatesTest, LetOnePieceThroughAtATime) {
  Latch entered, go;
  TaskGroup tasks;
  holdInput(tasks, window_, "a", 1, entered, go);
  ASSERT_TRUE(entered.Wait(Patiently()));
  EXPECT_THAT([&] { apply("b", 1, Timeout(50ms)); }, ThrowsSentinel(ErrDeadlineExceeded));
  EXPECT_EQ(delivered_, 0);
  go.Set();
  EXPECT_EQ(apply("a", 1), 1u);  // after the first, which it repeats
  EXPECT_EQ(delivered_, 0);
}

// A caller whose time is up, or who has left, gets no gate, though it is free: its input would come after whatever it
// sent next.
TEST_F(InputGatesTest, DeliverNothingForACallerThatHasEnded) {
  std::stop_source left;
  left.request_stop();
  EXPECT_THAT([&] { apply("a", 1, Context().WithDeadline(MonotonicNow())); }, ThrowsCode(Code::kDeadlineExceeded));
  EXPECT_THAT([&] { apply("a", 1, Context(left.get_token())); }, ThrowsCode(Code::kCanceled));
  EXPECT_EQ(delivered_, 0);
  EXPECT_EQ(apply("a", 1), 1u);
}

TEST_F(InputGatesTest, FreezeAfterWhatIsOnItsWay) {
  EXPECT_EQ(apply("a", 2), 2u);
  Latch entered, go;
  TaskGroup tasks;
  holdInput(tasks, window_, "b", 5, entered, go);
  ASSERT_TRUE(entered.Wait(Patiently()));
  // One that waits for the gate is refused once input freezes.
  std::optional<Error> waiter;
  tasks.Go("waiting", [&](const Context&) { waiter = Try([&] { apply("c", 1); }); });

  InputTable table;
  Permit frozen;
  tasks.Go("freeze", [&](const Context&) { frozen = gates_.Freeze(Patiently(), table); });
  ASSERT_TRUE(Eventually([&] { return gates_.frozen(); }));
  go.Set();
  tasks.Wait();
  ASSERT_TRUE(waiter);
  EXPECT_TRUE(waiter->Is(ErrHandoffInProgress)) << waiter->what();
  EXPECT_EQ(table, (InputTable{{"w", {{"a", 2}, {"b", 5}}}}));

  EXPECT_THAT([&] { apply("a", 3); }, ThrowsSentinel(ErrHandoffInProgress));
  frozen.reset();
  EXPECT_EQ(apply("a", 3), 3u);
  EXPECT_EQ(delivered_, 2);
}

TEST_F(InputGatesTest, KeepTheNumberOfInputThatOutlivedItsWindow) {
  EXPECT_EQ(apply("a", 1), 1u);
  Latch entered, go;
  TaskGroup tasks;
  holdInput(tasks, window_, "b", 1, entered, go);
  ASSERT_TRUE(entered.Wait(Patiently()));
  gates_.WindowEnded(window_);
  go.Set();
  tasks.Wait();
  InputTable table;
  gates_.Freeze(Patiently(), table).reset();
  EXPECT_EQ(table, (InputTable{{"w", {{"b", 1}}}}));
}

TEST_F(InputGatesTest, FreezeAfterInputWhoseWindowEndedMeanwhile) {
  const SessPtr other = Session::Create(home_.path(), {.id = "v", .argv = {"cat"}});
  const Cleanup kill = [&] { Try([&] { other->Kill(SIGKILL); }); };
  Latch entered_here, entered_there, go_here, go_there;
  TaskGroup tasks;
  holdInput(tasks, window_, "a", 1, entered_here, go_here);
  holdInput(tasks, other, "a", 1, entered_there, go_there);
  ASSERT_TRUE(entered_here.Wait(Patiently()) && entered_there.Wait(Patiently()));

  InputTable table;
  std::optional<Error> failed;
  Latch frozen_through;
  tasks.Go("freeze", [&](const Context&) {
    failed = Try([&] { gates_.Freeze(Patiently(), table).reset(); });
    frozen_through.Set();
  });
  ASSERT_TRUE(Eventually([&] { return gates_.frozen(); }));
  // The freeze waits for the windows in the order of their ids; the later one's input is through, and its window
  // gone, while it waits for the first.
  go_here.Set();
  ASSERT_TRUE(Eventually([&] { return gates_.LastInput("w") != Time{}; }));
  gates_.WindowEnded(window_);
  go_there.Set();
  ASSERT_TRUE(frozen_through.Wait(Patiently()));
  EXPECT_FALSE(failed) << failed->what();
  EXPECT_EQ(table, (InputTable{{"v", {{"a", 1}}}}));
}

}  // namespace
}  // namespace orvane::session
