#include "agents/claude/claude.h"

#include "agents/testing/transcripts.h"

namespace orvane::agents {
namespace {

class Claude : public testing::Test {
 protected:
  static Path transcript(const std::string& id = kFirstId) { return ".claude/projects/-work-my-app/" + id + ".jsonl"; }
  static std::string prompt(const std::string& text) {
    return R"({"type":"user","cwd":"/work/my.app","message":{"content":")" + text + "\"}}";
  }
  static std::string customTitle(const std::string& text) {
    return R"({"type":"custom-title","customTitle":")" + text + "\"}";
  }
  std::string title() const { return agent.SessionTitle("/work/my.app", kFirstId); }

  TempHome home;
  const ClaudeAgent agent;
};

TEST_F(Claude, FindsTheNewestConversationOfADirectory) {
  EXPECT_EQ(ClaudeProjectName("/tmp/é_1"), "-tmp---1");
  EXPECT_EQ(agent.TranscriptPath("/work/my.app", kFirstId), home / transcript());
  EXPECT_EQ(agent.ResolveSessionID("/work/my.app", 0), "");

  Touch(home.Write(transcript(kSecondId), R"({"sessionId":")" + kSecondId + "\"}\n"), Now() - 2h);
  Touch(home.Write(transcript(), "{}\n{\"sessionId\": \"" + kFirstId + "\""), Now() - 1h);
  EXPECT_EQ(agent.ResolveSessionID("/work/my.app", 0), kFirstId);
  home.Write(transcript("newer"), "{}\n");
  EXPECT_EQ(agent.ResolveSessionID("/work/my.app", 0), "");
}

TEST_F(Claude, ListsSessionsThatNameTheirDirectory) {
  home.Write(transcript(), Lines({prompt("hello")}));
  home.Write(transcript(kSecondId), Lines({customTitle("nowhere")}));
  home.Write(transcript("agent-1"), Lines({prompt("no uuid")}));
  EXPECT_THAT(agent.ListSessions(),
              ElementsAre(testing::FieldsAre(kFirstId, "/work/my.app", testing::_, "hello", testing::Gt(0))));
}

TEST_F(Claude, TitleFollowsTheGrowingTranscript) {
  const struct {
    std::string appended, title;
  } steps[] = {
      {Lines({R"({"type":"user","message":{"content":[{"type":"text","text":"blocks"}]}})", prompt("<caveat>")}), ""},
      {Lines({prompt(" first\\nprompt "), prompt("second")}), "first prompt"},
      {Lines({R"({"type":"summary","summary":"summed up"})"}), "summed up"},
      {Lines({R"({"type":"ai-title","aiTitle":"generated"})", R"({"type":"ai-title","aiTitle":7})"}), "generated"},
      {customTitle("mine"), "generated"},
      {"\n" + Lines({customTitle(""), R"({"type":"ai-title","aiTitle":"later"})"}), "mine"},
  };
  for (const auto& step : steps) {
    home.Append(transcript(), step.appended);
    EXPECT_EQ(title(), step.title);
  }
  home.Write(transcript(), Lines({prompt("rewritten")}));
  EXPECT_EQ(title(), "rewritten");
}

TEST_F(Claude, TitleReadsOnlyTheEndsOfALargeTranscriptAndThenWhatIsAppended) {
  const std::string filler = Lines(Strings(3000, std::string(100, 'x')));
  const std::string text = Lines({prompt("start")}) + filler + Lines({customTitle("middle")}) + filler;
  home.Write(transcript(), text);
  EXPECT_EQ(title(), "start");
  home.Write(transcript(), ReplaceAll(text, "start", "other") + Lines({"{}"}));
  EXPECT_EQ(title(), "start");
  home.Append(transcript(), Lines({customTitle("end")}) + filler);
  EXPECT_EQ(title(), "end");
}

TEST_F(Claude, CountsUsage) {
  const std::string line =
      R"({"type":"assistant","requestId":"r","timestamp":"1970-01-01T00:00:09Z","message":{"id":"m","model":"opus",)"
      R"("usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":30,"cache_creation_input_tokens":400,)"
      R"("cache_creation":{"ephemeral_1h_input_tokens":400},"iterations":[]}}})";
  EXPECT_THAT(agent.ParseUsageLine(line),
              ElementsAre(UsageDelta{"r|m", "opus", 1, 2, 30, 400, 0, 400, 1, 431, FromUnixSeconds(9), "m"}));

  const std::string iterated = ReplaceAll(
      ReplaceAll(line, R"("r")", "null"), "[]",
      R"([{"input_tokens":5,"cache_creation":{"ephemeral_5m_input_tokens":7}},{"input_tokens":6,"output_tokens":1}])");
  EXPECT_THAT(agent.ParseUsageLine(iterated),
              ElementsAre(UsageDelta{"m", "opus", 11, 1, 0, 0, 7, 0, 1, 431, FromUnixSeconds(9), "m"}));
  EXPECT_EQ(agent.ParseUsageLine(ReplaceAll(line, ":30", ":9223372036854775807")).at(0).context, INT64_MAX);

  const std::pair<const char*, const char*> spoilers[] = {
      {"opus", "<synthetic>"}, {"opus", ""}, {R"("m")", R"("")"}, {":30", R"(:"30")"},
      {"1970", "soon"},        {"}}}", "}"}, {"usage", "other"}};
  for (const auto& [from, to] : spoilers)
    EXPECT_THAT(agent.ParseUsageLine(ReplaceAll(line, from, to)), IsEmpty()) << to;
}

// The summary's calls are on no line: the boundary after them only says where and how long the compaction took.
TEST_F(Claude, MarksWhereItCompacted) {
  const std::string boundary =
      R"({"type":"system","subtype":"compact_boundary","uuid":"b","timestamp":"1970-01-01T00:00:09Z",)"
      R"("compactMetadata":{"trigger":"manual","preTokens":1102,"durationMs":44,"postTokens":3087}})";
  const std::vector<UsageDelta> marks = agent.ParseUsageLine(boundary);
  ASSERT_THAT(marks, SizeIs(1));
  EXPECT_EQ(marks[0], (UsageDelta{.key = "compaction|b", .ts = FromUnixSeconds(9), .compaction = 44ms}));
  EXPECT_EQ(agent.ParseUsageLine(ReplaceAll(boundary, R"("durationMs":44)", R"("durationMs":-5)")).at(0).compaction,
            0ms);
  for (const auto& [from, to] : {std::pair{R"("b")", R"("")"}, {"system", "user"}, {"compact_boundary", "other"}})
    EXPECT_THAT(agent.ParseUsageLine(ReplaceAll(boundary, from, to)), IsEmpty()) << to;
}

TEST_F(Claude, ReadsToolCallsAndResults) {
  const std::string calls =
      R"({"message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":{"command":"make"}},)"
      R"({"type":"tool_use","id":"b","name":"mcp__x__y","input":{"command":["not","a","line"]}}]}})";
  EXPECT_THAT(agent.ParseToolEvents(calls).uses, SizeIs(2));
  EXPECT_THAT(agent.ParseCommandEvents(calls), ElementsAre(testing::FieldsAre("a", "make", "Bash", Time())));

  const ToolEvents events = agent.ParseToolEvents(
      R"({"toolUseResult":{"totalTokens":77},"message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"a","content":"héllo","is_error":true},{"type":"tool_result","tool_use_id":"b",)"
      R"("content":[{"type":"text","text":"ab"},{"type":"image"},{"type":"text","text":"c"}]}]}})");
  EXPECT_THAT(events.results, ElementsAre(testing::FieldsAre("a", 5, 1, 0, true, 77, Time()),
                                          testing::FieldsAre("b", 3, 2, 1, false, 77, Time())));
}

TEST_F(Claude, PassesMcpServers) {
  EXPECT_THAT(agent.MCPArgs({{.name = "bare", .denied_tools = {"a"}}}), IsEmpty());
  EXPECT_THAT(agent.MCPArgs({{.name = "orvane", .config_json = "J", .denied_tools = {"a", "", "b"}},
                             {.config_path = "P", .config_json = "unused", .denied_tools = {"c"}}}),
              ElementsAre("--disallowedTools", "mcp__orvane__a,mcp__orvane__b", "--mcp-config", "J", "P"));
}

TEST_F(Claude, HeedsTheUsersSettings) {
  home.Write(".claude/settings.json", R"({"model":"opus","env":{"BASH_MAX_OUTPUT_LENGTH":"0"}})");
  EXPECT_THAT(agent.ProxyEnv({"U"}), ElementsAre("ANTHROPIC_BASE_URL=U", "ENABLE_TOOL_SEARCH=true"));
  EXPECT_EQ(agent.ToolOutputCapChars(), 30000);
  home.Write(".claude/settings.json", R"({"model":"opus[1m]","env":{"BASH_MAX_OUTPUT_LENGTH":" 500 "}})");
  EXPECT_EQ(agent.ProxyEnv({"U"}).back(), "ANTHROPIC_MODEL=opus[1m]");
  EXPECT_EQ(agent.ProxyEnv({"U", "haiku"}).back(), "ANTHROPIC_MODEL=haiku");
  EXPECT_EQ(agent.ToolOutputCapChars(), 500);
}

TEST_F(Claude, ReadsWhatWasSaidAmongBadLines) {
  const Path path = home.Write(
      transcript(),
      AmongBadLines(
          {R"({"type":"user","cwd":"/w","gitBranch":"main","message":{"content":"fix it )"
           "\xff"
           R"("}})",
           R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
           R"({"type":"user","message":{"content":[{"type":"text","text":"<system-reminder>x</system-reminder>"}]}})",
           R"({"type":"assistant","gitBranch":"HEAD","message":{"content":[{"type":"thinking"},{"type":"text","text":"on it"},)"
           R"({"type":"tool_use","name":"Edit","input":{"file_path":"/w/a.c"}}]}})",
           R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"},{"type":"text","text":"no"}]}})",
           R"({"type":"assistant","isSidechain":true,"message":{"content":"aside"}})",
           R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"prompt","prompt":"and this"}})",
           R"({"type":"user","isCompactSummary":true,"message":{"content":"so far"}})",
           R"({"type":"ai-title","aiTitle":"A fix"})", R"({"type":"assistant","message":{"content":"done"}})"}));
  uint64_t offset = 0;
  EXPECT_THAT(HistoryOf(agent, path, offset), ElementsAre("user|/w|fix it \uFFFD", "assistant||on it",
                                                          "assistant||aside", "title||A fix", "assistant||done"));
  EXPECT_THAT(RetoldFrom(agent, path),
              ElementsAre("user|fix it \uFFFD", "assistant|on it", "tool|Edit(a.c)", "user|and this", "compact|",
                          "assistant|done", "summary|so far", "files|a.c", "place|/w main"));

  home.Append(transcript(), prompt(std::string(8191, 'a') + "€"));
  EXPECT_THAT(HistoryOf(agent, path, offset), IsEmpty());
  home.Append(transcript(), "\n");
  EXPECT_THAT(HistoryOf(agent, path, offset), ElementsAre("user|/work/my.app|" + std::string(8191, 'a')));
}

}  // namespace
}  // namespace orvane::agents
