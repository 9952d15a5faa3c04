#include "session/tracking/usage_tracker.h"

#include "base/testing/testing.h"

namespace orvane::session {
namespace {

std::string answerLine(const std::string& id, int64_t input) {
  return fmt::format(R"({{"type":"assistant","requestId":"r{0}","timestamp":"1970-01-01T00:00:{1}Z",)"
                     R"("message":{{"id":"{0}","model":"opus","usage":{{"input_tokens":{1},"output_tokens":1}}}}}})"
                     "\n",
                     id, input);
}

constexpr std::string_view kBoundary =
    R"({"type":"system","subtype":"compact_boundary","uuid":"b","timestamp":"1970-01-01T00:00:30Z",)"
    R"("compactMetadata":{"durationMs":5000}})"
    "\n";

agents::UsageDelta served(const std::string& id, int64_t input) {
  return {.key = id, .model = "opus", .input = input, .output = 1, .messages = 1, .answer_id = id};
}

// The calls of a compaction are on no line: the window counts what its agent was served then, each answer once
// whichever tells it.
TEST(UsageTracker, CountsACompactionsCallsFromWhatTheWindowWasServed) {
  TempDir dir;
  const Path transcript = dir.Write("t.jsonl", answerLine("m1", 10) + std::string(kBoundary));
  UsageTracker tracker(*agents::ByBin("claude"), transcript, {});
  // The turn's answer before, already on its line; the summary's; the next turn's, which ended at once.
  const std::vector<agents::UsageDelta> answers = {served("m1", 10), served("c1", 20), served("m2", 40)};
  std::vector<Time> asked;
  Strings counted;
  const auto tick = [&] {
    tracker.Tick(
        Patiently(), [&](const agents::UsageDelta& delta) { counted.push_back(delta.key); }, {},
        [&](const agents::UsageDelta& mark) {
          asked.push_back(mark.ts);
          EXPECT_EQ(mark.compaction, 5s);
          return answers;
        });
  };
  tick();
  dir.Append("t.jsonl", answerLine("m2", 40) + std::string(kBoundary));  // Claude Code writes some lines twice
  tick();

  EXPECT_THAT(counted, ElementsAre("rm1|m1", "c1", "m2"));
  EXPECT_THAT(asked, ElementsAre(FromUnixSeconds(30)));
  const agents::Usage usage = tracker.Snapshot();
  ASSERT_THAT(usage.models, SizeIs(1));
  EXPECT_EQ(usage.models[0].input, 70);
  EXPECT_EQ(usage.models[0].messages, 3);
}

}  // namespace
}  // namespace orvane::session
