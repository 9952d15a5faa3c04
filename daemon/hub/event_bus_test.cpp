#include "hub/event_bus.h"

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
      seen.push_back(Trimmed(fmt::format("{} {} {}", step.step(), static_cast<int>(step.state()), step.detail())));
    });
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
  EXPECT_THAT(replay("space"), ElementsAre("a 2", "b 3 no way"));
  clock_.Advance(1s);
  EXPECT_THAT(replay(), ElementsAre("0"));
}

TEST_F(EventBusTest, DropsASlowSubscriberAfterWhatWasQueued) {
  int received = 0;
  rpc::StreamTo<api::Event> slow([&](const api::Event&) {
    if (received++ > 0) return;
    for (int i = 0; i < 300; ++i) bus_.PublishProposed({});
  });
  EXPECT_THAT([&] { bus_.Subscribe(Patiently(), "", slow); }, ThrowsCode(Code::kUnavailable, "too slow"));
  EXPECT_EQ(received, 1 + 256);
}

}  // namespace
}  // namespace orvane::hub
