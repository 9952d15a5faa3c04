/*
 * Runs GrokAgent against session folders written below a temporary home. Each test lays out
 * transcripts, summaries or the list of active sessions, then compares what the agent resolves,
 * lists or parses. The fixture's helpers build single lines of updates.jsonl, so that a test
 * states only the parts that matter to it. Later steps of a test often build on files that earlier
 * steps wrote, so their order counts.
 */
#include "agents/grok/grok.h"

#include "agents/testing/transcripts.h"

namespace orvane::agents {
namespace {

class Grok : public testing::Test {
 protected:
  // Both arguments are spliced in as they are, so the members must be valid JSON. The default
  // member keeps the comma before it valid.
  static std::string update(const std::string& kind, const std::string& members = R"("x":1)") {
    return R"({"timestamp":9,"params":{"update":{"sessionUpdate":")" + kind + "\"," + members + "}}}";
  }
  // The text is not escaped and must hold no quotes or backslashes of its own.
  static std::string chunk(const std::string& speaker, const std::string& text) {
    return update(speaker + "_message_chunk", R"("content":{"type":"text","text":")" + text + "\"}");
  }

  TempHome home;
  // The escape is in lower case while PathEscape writes "%2F", so "/w" finds this folder only by
  // its decoded name.
  const Path project = ".grok/sessions/%2fw";
  const GrokAgent agent;
};

TEST_F(Grok, EncodesAndDecodesProjectFolders) {
  // No project folder exists yet, which makes this the path built by escaping.
  EXPECT_EQ(agent.TranscriptPath("/tmp/é ~", "s"), home / ".grok/sessions/%2Ftmp%2F%C3%A9%20~/s/updates.jsonl");
  const Path path = home.Write(project / "s/updates.jsonl", "");
  EXPECT_EQ(agent.TranscriptPath("/w", "s"), path);
  EXPECT_EQ(GrokSession("/a%zzb%41%4/s/updates.jsonl").cwd(), "a%zzbA%4");
}

TEST_F(Grok, ResolvesByProcessThenDirectoryThenAge) {
  // Writing the file creates the session folder and changes its time, so the folder is touched
  // afterwards.
  Touch(home.Write(project / "new/x", "").parent_path(), Now() - 1h);
  Touch(home.Write(project / "old/x", "").parent_path(), Now() - 2h);
  EXPECT_EQ(agent.ResolveSessionID("/w", 7), "new");
  home.Write(
      ".grok/active_sessions.json",
      R"([{"session_id":"","pid":8,"cwd":"/w"},{"session_id":"here","cwd":"/w"},{"session_id":"mine","pid":7}])");
  EXPECT_EQ(agent.ResolveSessionID("/w", 7), "mine");
  // The entry of process 8 has an empty id. It is passed over both by process and by directory,
  // and the next entry for "/w" answers.
  EXPECT_EQ(agent.ResolveSessionID("/w", 8), "here");
  // The entry "here" has no pid, and a pid of 0 must not match it.
  EXPECT_EQ(agent.ResolveSessionID("/other", 0), "");
}

TEST_F(Grok, TitlesComeFromTheSummaryOfThatSessionOnly) {
  home.Write(project / "s/updates.jsonl", "");
  home.Write(project / "s/summary.json", R"({"generated_title":" ","session_summary":"summed up"})");
  // This folder has no transcript, so it is not listed, and its broken summary gives an empty
  // title.
  home.Write(project / "empty/summary.json", "{");
  EXPECT_THAT(agent.ListSessions(), ElementsAre(testing::FieldsAre("s", "/w", testing::_, "summed up", 0)));
  home.Write(project / "s/summary.json", R"({"generated_title":"named"})");
  EXPECT_EQ(agent.SessionTitle("/w", "s"), "named");

  // Titles placed where the ids ".", ".." and "a\b" would lead if they were joined to the path
  // unchecked.
  home.Write(project / "summary.json", R"({"generated_title":"outside"})");
  home.Write(project / "../summary.json", R"({"generated_title":"outside"})");
  home.Write(project / "a\\b/summary.json", R"({"generated_title":"through a backslash"})");
  for (const char* id : {".", "..", "empty/../s", "a\\b", "empty"}) EXPECT_EQ(agent.SessionTitle("/w", id), "") << id;
  for (const char* id : {".", "..", "a\\b"}) EXPECT_EQ(agent.TranscriptPath("/w", id), "") << id;
}

TEST_F(Grok, CountsUsageByModel) {
  const std::string line =
      R"({"timestamp":9,"params":{"_meta":{"eventId":"e","totalTokens":5000},"update":{"sessionUpdate":"turn_completed",)"
      R"("usage":{"modelUsage":{"a":{"inputTokens":10,"cachedReadTokens":4,"outputTokens":2,"modelCalls":3},)"
      R"("b":{"inputTokens":1,"cachedReadTokens":4}}}}}})";
  const UsageDelta context{.context = 5000};
  // Model "a" read 10 tokens, 4 of them from the cache, which leaves 6. For "b" the cached count
  // exceeds the input, so the input is 0, and its missing call count becomes 1.
  EXPECT_THAT(agent.ParseUsageLine(line),
              ElementsAre(context, UsageDelta{"e|a", "a", 6, 2, 4, 0, 0, 0, 3, 0, FromUnixSeconds(9)},
                          UsageDelta{"e|b", "b", 0, 0, 4, 0, 0, 0, 1, 0, FromUnixSeconds(9)}));
  // Without an event id there is no key for the counts of the models, and only the context size
  // remains.
  EXPECT_THAT(agent.ParseUsageLine(ReplaceAll(line, "eventId", "other")), ElementsAre(context));
  EXPECT_THAT(agent.ParseUsageLine(ReplaceAll(line, "totalTokens", "other")), IsEmpty());
}

TEST_F(Grok, JoinsChunksAmongBadLines) {
  // The first entry has no synthetic_reason, so its long text is ignored. The last block is the
  // longest but counts as injected, which leaves "so far so good".
  const std::string checkpoint =
      R"({"compacted_history":[{"type":"user","content":[{"text":"typed by the user, at length"}]},{"type":"user",)"
      R"("synthetic_reason":"c","content":[{"text":"short"},{"text":"so far so good"},{"text":"<injected and longer still>"}]}]})";
  home.Write(project / "s/c.json", checkpoint);
  // A file of the same name one level up, which "../c.json" must not reach.
  home.Write(project / "c.json", ReplaceAll(checkpoint, "so far", "outside"));
  home.Write(project / "s/summary.json", R"({"generated_title":" Named "})");
  const Path path = home.Write(
      project / "s/updates.jsonl",
      AmongBadLines(
          {chunk("user", "do it"), chunk("agent", "one, "), chunk("agent", "two"),
           update(
               "tool_call",
               R"("title":"Write a.c","content":[],"_meta":{"n":1,"v/x":{},"v/tool":{"name":"write"}},"rawInput":{"path":"/w/a.c"})"),
           update("compaction_checkpoint", R"("checkpoint_file":"c.json")"),
           update("compaction_checkpoint", R"("checkpoint_file":"../c.json")"), chunk("agent", "do"),
           chunk("agent", "ne")}));

  uint64_t offset = 0;
  EXPECT_THAT(HistoryOf(agent, path, offset), ElementsAre("session|/w|", "user|/w|do it", "assistant|/w|one, two",
                                                          "assistant|/w|done", "title|/w|Named"));
  // Reading on from the end repeats neither messages nor the announcement, but tells the title
  // again.
  EXPECT_THAT(HistoryOf(agent, path, offset), ElementsAre("title|/w|Named"));
  EXPECT_THAT(RetoldFrom(agent, path),
              ElementsAre("user|do it", "assistant|one, two", "tool|write(a.c)", "compact|", "assistant|done",
                          "summary|so far so good", "files|a.c", "place|/w"));
}

}  // namespace
}  // namespace orvane::agents
