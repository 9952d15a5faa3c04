/*
 * Checks the import end to end: one small transcript is written under a temporary home, found by
 * session id, and compared with the expected outline of events.
 */
#include "chat/claude/import.h"

#include "base/testing/testing.h"
#include "chat/testing/outline.h"

namespace orvane::chat::claude {
namespace {

// Besides two turns it holds lines that must vanish: a repeated uuid, a slash command's echo, a
// subagent's message and a torn line.
constexpr std::string_view kTranscript =
    R"({"uuid":"1","type":"user","timestamp":"1970-01-01T00:00:01Z","message":{"content":"first"}}
{"uuid":"1","type":"user","message":{"content":"written twice"}}
{"uuid":"2","type":"user","message":{"content":" <command-name>/clear"}}
{"uuid":"3","type":"user","isSidechain":true,"message":{"content":"a subagent's"}}
torn {"uuid"
{"uuid":"4","type":"assistant","timestamp":"1970-01-01T00:00:05Z","thinkingDurationMs":2000,"message":{"id":"m","usage":{"output_tokens":1},"content":[{"type":"thinking","thinking":"hm"}]}}
{"uuid":"5","type":"assistant","message":{"id":"m","usage":{"output_tokens":5},"content":[{"type":"tool_use","id":"t","name":"Bash"}]}}
{"uuid":"6","type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}}
{"uuid":"7","type":"system","subtype":"compact_boundary","compactMetadata":{"preTokens":150000}}
{"uuid":"8","type":"user","message":{"content":[{"type":"image"}]}})";

TEST(ClaudeImport, RebuildsTurnsFromATranscriptInAnyProject) {
  TempHome home;
  EXPECT_FALSE(ImportHistory("/work", "s").was_read);
  home.SetEnv("CLAUDE_CONFIG_DIR", home / "config");
  // The folder "-moved" does not belong to "/work", so only the search through all projects can
  // find the file.
  const Path path = home.Write("config/projects/-moved/s.jsonl", kTranscript);

  const History history = ImportHistory("/work", "s");
  EXPECT_TRUE(history.was_read);
  ASSERT_THAT(Outline(history.events),
              ElementsAre("started", "user: first", "thought: hm", "tool in_progress", "tool failed", "cancelled",
                          "info: Conversation compacted", "started", "user: [image]", "end_turn"));
  EXPECT_EQ(history.events[2].at_ms, 3000);
  // Usage is 5 because both records share message "m". The time is 5000 because the later records
  // have no timestamp.
  EXPECT_EQ(history.events[5], (Event{Turn{"ended", "cancelled", Usage{.output_tokens = 5}}, "1", 5000}));

  // Six records count: 1, 4, 5, 6, 7 and 8. The last four begin at 5, and the next prompt is 8.
  EXPECT_THAT(Outline(ReadTranscript(path, 4)),
              ElementsAre("info: Older history not shown", "started", "user: [image]", "end_turn"));
}

}  // namespace
}  // namespace orvane::chat::claude
