/*
 * Checks what a new subscriber is replayed, how long ended work stays in the replay, and how a
 * slow subscriber is dropped. A fake clock moves time by hand, and a context that is already over
 * makes Subscribe return right after the replay.
 */
#include "hub/event_bus.h"

#include <set>

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "hub/operation.h"

namespace orvane::hub {
namespace {

class EventBusTest : public ::testing::Test {
 protected:
  // What a new subscriber is sent at once.
  Strings replay(const std::string& workspace_id = "") {
    Strings seen;
    rpc::StreamTo<api::Event> out([&](const api::Event& event) {
      const api::WorkspaceProgress& step = event.workspace_progress();
      // The event that opens an otherwise empty stream has no step and no detail, so it reads as
      // "0".
      seen.push_back(Trimmed(fmt::format("{} {} {}", step.step(), static_cast<int>(step.state()), step.detail())));
    });
    // The context is done by the time the queue is read, so Subscribe returns without throwing.
    bus_.Subscribe(Timeout(0s), workspace_id, out);
    return seen;
  }

  FakeClock clock_;
  EventBus bus_{clock_};
};

TEST_F(EventBusTest, ReplaysTheStateOfRecentOperations) {
  Operation(bus_, "", {{"silent"}}).Next("silent");
  bus_.PublishEmployee({});
  EXPECT_THAT(replay(), ElementsAre("0")) << "only the event that opens the stream";

  Operation op(bus_, "op", {{"a"}, {"b"}, {"c"}});
  op.Next("a");
  op.Workspace("space");
  op.Next("b");
  op.Note("half", 50);
  EXPECT_THAT(replay(), ElementsAre("a 2", "b 1 half", "c 0"));
  EXPECT_THAT(replay("other"), ElementsAre("0"));

  op.End(Error("no way"));
  clock_.Advance(120s);
  // Exactly 120 s after the end the record is still there, and one second more removes it. "c" is
  // missing because a slot keeps its event as published, and that one doesn't name this Space.
  EXPECT_THAT(replay("space"), ElementsAre("a 2", "b 3 no way"));
  clock_.Advance(1s);
  EXPECT_THAT(replay(), ElementsAre("0"));
}

// However many runs have ended lately, a replay holds those in flight and only the last few that ended.
TEST_F(EventBusTest, ReplaysEveryRunInFlightAndOnlyTheLatestToEnd) {
  const auto publish = [&](const std::string& id, bool final) {
    api::AutomationRunEvent event;
    event.mutable_run()->set_id(id);
    event.mutable_run()->set_state(final ? api::RUN_STATE_SKIPPED : api::RUN_STATE_QUEUED);
    bus_.PublishRun(event, final);
  };
  const auto replayed = [&] {
    std::set<std::string> ids;
    rpc::StreamTo<api::Event> out([&](const api::Event& event) { ids.insert(event.automation_run().run().id()); });
    bus_.Subscribe(Timeout(0s), "", out);
    return ids;
  };
  for (int i = 0; i < 5; ++i) publish(fmt::format("going {}", i), false);
  publish("ended again", true);
  for (int i = 0; i < 1'000; ++i) publish(fmt::format("ended {:04}", i), true);
  // Its first record was pushed out long ago. This end takes one of the 256 places, which leaves
  // 255 for the loop: 0745 to 0999.
  publish("ended again", true);  // the latest end counts

  const std::set<std::string> ids = replayed();
  EXPECT_EQ(ids.size(), 5 + 256);
  for (int i = 0; i < 5; ++i) EXPECT_THAT(ids, ::testing::Contains(fmt::format("going {}", i)));
  EXPECT_THAT(ids, ::testing::Contains("ended again"));
  EXPECT_THAT(ids, ::testing::Contains("ended 0999"));
  EXPECT_THAT(ids, ::testing::Contains("ended 0745"));
  EXPECT_THAT(ids, Not(::testing::Contains("ended 0744")));

  // Age removes only what has ended; runs in flight have no end to count from.
  clock_.Advance(121s);
  EXPECT_THAT(replayed(), ElementsAre("going 0", "going 1", "going 2", "going 3", "going 4"));
}

TEST_F(EventBusTest, DropsASlowSubscriberAfterWhatWasQueued) {
  int received = 0;
  rpc::StreamTo<api::Event> slow([&](const api::Event&) {
    if (received++ > 0) return;
    // Published from inside the first send, while nothing reads the queue: 256 events fit and the
    // next one closes it. The opening event and those 256 still arrive before the error.
    for (int i = 0; i < 300; ++i) bus_.PublishProposed({});
  });
  EXPECT_THAT([&] { bus_.Subscribe(Patiently(), "", slow); }, ThrowsCode(Code::kUnavailable, "too slow"));
  EXPECT_EQ(received, 1 + 256);
}

}  // namespace
}  // namespace orvane::hub
