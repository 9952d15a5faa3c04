/*
 * Drives a CommandTracker over a transcript in a temporary home and checks the events that it
 * records. The fixture's trackers write to events_, where the events of successive ticks add up,
 * and recorded picks those of one type. Each test writes transcript lines, calls Tick and
 * compares.
 */
#include "session/tracking/commands.h"

#include "agents/agent.h"
#include "base/testing/testing.h"

namespace orvane::session {
namespace {

class CommandTrackerTest : public ::testing::Test {
 protected:
  // The tracker's callback holds a pointer to this fixture, so the tracker must not outlive it.
  CommandTracker tracker() {
    return CommandTracker(*agents::ByBin("claude"), transcript_, {.session_id = "w1", .agent = "claude"},
                          [this](metering::Event event) { events_.Lock()->push_back(std::move(event)); });
  }
  template <class T>
  std::vector<T> recorded() const {
    std::vector<T> found;
    // An event is a variant: those of other types are skipped, and the order of recording stays.
    for (const metering::Event& event : events_.Copy()) {
      if (const T* typed = std::get_if<T>(&event)) found.push_back(*typed);
    }
    return found;
  }

  TempHome home_;
  const Path transcript_ = home_ / "t.jsonl";
  Guarded<std::vector<metering::Event>> events_;
};

TEST_F(CommandTrackerTest, PairsEachCommandWithItsResult) {
  CommandTracker commands = tracker();
  // One line with two uses; only the Bash one has a command, so a single command event is due.
  home_.Append("t.jsonl", R"({"timestamp":"2026-01-05T12:00:00Z","message":{"content":[)"
                          R"({"type":"tool_use","id":"a","name":"Bash","input":{"command":"make"}},)"
                          R"({"type":"tool_use","id":"r","name":"Read","input":{"file_path":"x"}}]}})"
                          "\n");
  commands.Tick(Patiently());
  ASSERT_THAT(recorded<metering::CommandEvent>(), SizeIs(1));
  EXPECT_EQ(recorded<metering::CommandEvent>()[0].dedup_key, "w1|tool:a");
  EXPECT_FALSE(recorded<metering::CommandEvent>()[0].resulted);

  // Three seconds later, with 8 characters of failed output: hence 3000 ms, 2 tokens and exit code
  // 1 below.
  home_.Append("t.jsonl", R"({"timestamp":"2026-01-05T12:00:03Z","message":{"content":[)"
                          R"({"type":"tool_result","tool_use_id":"a","content":"12345678","is_error":true},)"
                          R"({"type":"tool_result","tool_use_id":"r","content":"abcd"}]}})"
                          "\n");
  commands.Tick(Patiently());
  const auto results = recorded<metering::ToolResultEvent>();
  ASSERT_THAT(results, SizeIs(2));
  EXPECT_EQ(results[0].dedup_key, "w1|result:a");
  EXPECT_EQ(results[0].tool, "Bash");
  EXPECT_EQ(results[1].tool, "Read");
  const auto done = recorded<metering::CommandEvent>();
  ASSERT_THAT(done, SizeIs(2));  // the file read is no command
  EXPECT_EQ(done[1].dedup_key, "w1|tool:a");
  EXPECT_TRUE(done[1].resulted);
  EXPECT_EQ(done[1].exit_code, 1);
  EXPECT_EQ(done[1].output_tokens, 2);
  EXPECT_EQ(done[1].duration_ms, 3000);
}

TEST_F(CommandTrackerTest, ForgetsTheOldestUnansweredUses) {
  CommandTracker commands = tracker();
  std::string lines;
  // One use more than the cap, 1025 in all, so u0 is pushed out before its result is read.
  for (size_t i = 0; i <= kMaxPendingToolUses; ++i) {
    lines += fmt::format(
        R"({{"message":{{"content":[{{"type":"tool_use","id":"u{}","name":"Bash","input":{{"command":"ls"}}}}]}}}})"
        "\n",
        i);
  }
  lines += R"({"message":{"content":[{"type":"tool_result","tool_use_id":"u0","content":"x"}]}})"
           "\n";
  home_.Write("t.jsonl", lines);
  commands.Tick(Patiently());
  ASSERT_THAT(recorded<metering::ToolResultEvent>(), SizeIs(1));
  EXPECT_EQ(recorded<metering::ToolResultEvent>()[0].tool, "");
  // Each use was told as it was read, u0 among them, so being pushed out takes no event back.
  EXPECT_THAT(recorded<metering::CommandEvent>(), SizeIs(kMaxPendingToolUses + 1));  // and no completion
}

}  // namespace
}  // namespace orvane::session
