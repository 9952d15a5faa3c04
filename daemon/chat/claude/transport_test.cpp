/*
 * Most tests run a real transport against a scripted peer: it says lines as the agent would, hears
 * the lines the transport writes, and collects the events that reach the sink. Heard lines come in
 * the order written, so a test must take the ones it does not check before it can see the next.
 * Blocking calls such as a prompt run as futures and are joined after the line that ends them. The
 * command line and the tool results are tested apart from this, by direct calls.
 */
#include "chat/claude/transport.h"

#include "base/testing/testing.h"
#include "chat/claude/argv.h"
#include "chat/testing/agent_peer.h"
#include "chat/testing/outline.h"

namespace orvane::chat::claude {
namespace {

// Starting consumes both opening requests, so the next line a test hears is its own. The ids are
// fixed by the order of sending, which lets a test answer "req_1" without reading it.
struct ClaudeTransport : testing::Test {
  void Start(Config config = {}) {
    peer.Start({.config = std::move(config)}).get();
    EXPECT_EQ(peer.Hear()["request"]["subtype"], "initialize");
    EXPECT_EQ(peer.Hear()["request_id"], "req_2");
  }
  // The doubled braces are format escapes; the event is inserted as raw JSON and must be valid by
  // itself.
  void Stream(std::string_view event) { peer.Say(fmt::format(R"({{"type":"stream_event","event":{}}})", event)); }

  AgentPeer peer{"/opt/claude"};
};

TEST(ClaudeArgv, CarriesOnlyWhatIsSafe) {
  // Several inputs must leave no trace: the new session id, since a session is resumed; the model
  // that starts with a dash; the bypassPermissions mode; and the empty and the repeated tool. The
  // checkpoint tool is not in the list given, yet it is expected along with the MCP server.
  const Strings argv = Argv({.resume_id = "r",
                             .new_session_id = "n",
                             .mcp = {{.name = "orvane", .config_path = "/mcp.json"}},
                             .config = {{"model", "-x"}, {"effort", "max"}, {"mode", "bypassPermissions"}},
                             .allow_tools = {"A", "", "A", "B"}});
  EXPECT_EQ(Join(argv, " "),
            "claude -p --input-format stream-json --output-format stream-json --verbose --include-partial-messages "
            "--permission-prompt-tool stdio --permission-prompts host --resume r --effort max "
            "--allowedTools mcp__orvane__window_checkpoint,A,B --mcp-config /mcp.json");
}

// A stream that breaks off after its first block: Claude Code keeps that block as an answer and asks for the rest, so
// the turn takes back what it showed of the message, shows the kept block again, and counts both calls.
TEST_F(ClaudeTransport, TakesBackWhatABrokenStreamShowedBeyondTheBlocksKept) {
  Start();
  auto turn = peer.Prompt({"go"});
  // Takes the prompt's own line, which this test does not check.
  peer.Hear();
  Stream(R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":1000}}})");
  Stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"kept "}})");
  // Repeats block 0 as a whole message. The text was streamed under m1, so it is not shown again,
  // but the id now counts as an answer.
  peer.Say(R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"kept "}]}})");
  Stream(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lost"}})");
  // Block 0 lies below the index 1 and is kept; block 1, "lost", is not.
  peer.Say(R"({"type":"stream_event","event":{"type":"message_stop"},
      "abandoned_blocks":{"api_message_id":"m1","from_block_index":1}})");
  Stream(R"({"type":"message_start","message":{"id":"m2","usage":{"input_tokens":1003}}})");
  Stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"rest"}})");
  peer.Say(R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"rest"}]}})");
  peer.Say(R"({"type":"result","usage":{"input_tokens":2003}})");
  turn.get();

  const Events events = peer.Take();
  // The outline joins neighbouring text pieces, so "kept " and "lost" read as one until the
  // withdrawal parts them from what follows.
  EXPECT_THAT(Outline(events), ElementsAre("text: kept lost", "withdrawn m1", "text: kept ", "text: rest", "end_turn"));
  // 1000 + 1003 = 2003: m1 also arrived as a whole message, so its call is not deducted as lost.
  EXPECT_EQ(events.back().As<Turn>()->usage->input_tokens, 2003) << "the window counts both answers";
  EXPECT_EQ(events.back().As<Turn>()->usage->messages, 2);
}

TEST_F(ClaudeTransport, ShowsStreamedContentOnceAndNoSubagentText) {
  Start();
  // The blank text is left out of the message, and the two paths form a single text block, one to
  // a line.
  auto turn = peer.Prompt({" ", {"/a", "/b"}});
  EXPECT_EQ(json::Encode(peer.Hear()), R"({"type":"user","session_id":"","parent_tool_use_id":null,"message":)"
                                       R"({"role":"user","content":[{"type":"text","text":"/a\n/b"}]}})");
  Stream(R"({"type":"message_start","message":{"id":"m"}})");
  // No thinking text follows, so the stop of this block must report the thought as redacted,
  // together with the 7 tokens counted in between.
  Stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})");
  peer.Say(R"({"type":"system","subtype":"thinking_tokens","estimated_tokens_delta":7})");
  Stream(R"({"type":"content_block_stop","index":0})");
  Stream(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}})");
  // The call is shown as pending from its name alone; the whole message then brings the input,
  // which moves it to in_progress and yields the plan.
  Stream(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"TodoWrite"}})");
  peer.Say(R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"hi"},
      {"type":"tool_use","id":"t","name":"TodoWrite","input":{"todos":[{"content":"a","status":"odd"}]}}]}})");
  // Has a parent tool use, so "sub" must not appear in the outline, and without an id it adds
  // nothing to the count of answers.
  peer.Say(R"({"type":"assistant","parent_tool_use_id":"t","message":{"content":[{"type":"text","text":"sub"}]}})");
  // A line that cannot be parsed must neither end the reading nor produce an event.
  peer.Say("not JSON");
  peer.Say(R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":3,"error_status":529})");
  peer.Say(
      R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":12345,"post_tokens":999}})");
  // The counts by model win over the plain usage: 1 + 2 = 3 input tokens, not 9.
  peer.Say(R"({"type":"result","stop_reason":"max_tokens","usage":{"input_tokens":9},
      "model_usage_since_last_result":{"a":{"inputTokens":1,"costUSD":0.5},"b":{"inputTokens":2}}})");
  turn.get();

  const Events events = peer.Take();
  EXPECT_THAT(Outline(events), ElementsAre("thought: ", "text: hi", "tool pending", "tool in_progress", "plan of 1",
                                           "warn: API error 529, retrying (attempt 1 of 3)",
                                           "info: Conversation compacted (12.3k → 999 tokens)", "max_tokens"));
  // The first piece is the empty one that opens the thought; the second carries the flag and the
  // tokens.
  EXPECT_EQ(AllOfKind<AgentText>(events)[1], (AgentText{"m", "", true, true, 7}));
  // The unknown status "odd" falls back to "pending".
  EXPECT_EQ(AllOfKind<Plan>(events)[0].entries[0].status, "pending");
  EXPECT_EQ(AllOfKind<Turn>(events)[0].usage, (Usage{.input_tokens = 3, .cost_usd = 0.5, .messages = 1}))
      << "one answer of the model, and one of a helper's that has no id";
}

TEST_F(ClaudeTransport, OffersTheOptionsOfTheModelThatRuns) {
  Start({{"model", "big"}, {"effort", "high"}});
  // Waits for one event and lists each option as id, current value and number of choices.
  const auto options = [&] {
    Strings shown;
    const auto infos = AllOfKind<SessionInfoEvent>(peer.Take(1));
    for (const ConfigOption& option : infos.at(0).config_options) {
      shown.push_back(fmt::format("{}={} of {}", option.id, option.current_value, option.values.size()));
    }
    return shown;
  };
  // Answers the initialize request. The effort choices come from the entry of the model that runs,
  // hence two.
  peer.Say(R"({"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{
      "current_permission_mode":"plan",
      "models":[{"value":"big","resolvedModel":"big-1","supportedEffortLevels":["low","high"]}]}}})");
  EXPECT_THAT(options(), ElementsAre("model=big of 1", "effort=high of 2", "mode=plan of 4"));
  // "big-1" is what "big" resolves to, so the choice stays "big" instead of becoming a new entry.
  peer.Say(R"({"type":"system","subtype":"init","model":"big-1"})");
  EXPECT_THAT(options(), testing::Contains("model=big of 1"));
  // A model outside the list is added to it, making two. No effort levels are known for it, so
  // that option disappears, while mode has five choices instead of four.
  peer.Say(R"({"type":"system","subtype":"init","model":"other"})");
  EXPECT_THAT(options(), ElementsAre("model=other of 2", "mode=plan of 5"));

  auto change = peer.Configure("effort", "max");
  EXPECT_EQ(peer.Hear()["request"]["settings"]["effortLevel"], "max");
  // The change has been sent but not answered; closing the output must release the waiting caller
  // with an error.
  peer.HangUp();
  EXPECT_THAT([&] { change.get(); }, ThrowsText("chat: claude: output closed before the turn ended"));
}

TEST_F(ClaudeTransport, AsksAboutAPlanAndRefusesOtherRequests) {
  Start();
  // Other control requests get an error reply, so the agent is not left waiting.
  peer.Say(R"({"type":"control_request","request_id":"x","request":{"subtype":"hook_callback"}})");
  EXPECT_EQ(peer.Hear()["response"]["error"], "unsupported control request: hook_callback");

  peer.Say(R"({"type":"control_request","request_id":"p","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode",
      "input":{"planFilePath":"/p.md"},"permission_suggestions":[{}],"suppress_always_allow_rule":true}})");
  EXPECT_THAT(Outline(peer.Take(2)),
              ElementsAre("info: Plan ready for review: /p.md", "ask: Approve the plan?\n\n/p.md"));
  // The request suppresses the lasting rule, so this option is not on offer. The failed attempt
  // must leave the request open, which the cancellation below relies on: it resolves only a
  // request that is still there.
  EXPECT_THAT([&] { peer.transport().RespondPermission("p", "allow_always"); }, ThrowsText("was not offered"));
  peer.Say(R"({"type":"control_cancel_request","request_id":"p"})");
  EXPECT_THAT(Outline(peer.Take(1)), ElementsAre("resolved"));
  EXPECT_THAT([&] { peer.transport().RespondPermission("p", ""); }, ThrowsSentinel(ErrUnknownPermission));
}

TEST(ClaudeTools, ShowWhatAResultChanged) {
  const std::string patch = R"("structuredPatch":[{"oldStart":2,"lines":[" b","-c","+C","\\ No newline"]}])";
  const struct {
    const char *name, *input;
    std::string details, text;
    bool is_error;
    const char* contents;
  } cases[] = {
      {"Edit", R"({"old_string":"a","new_string":"b"})", R"({"filePath":"f","originalFile":"aa"})", "ok", false,
       R"([{"diff":{"path":"f","old_text":"aa","new_text":"ba"}}])"},
      {"Edit", R"({"old_string":"a","new_string":"b","replace_all":true})", R"({"originalFile":"aa"})", "ok", false,
       R"([{"diff":{"path":"","old_text":"aa","new_text":"bb"}}])"},
      {"MultiEdit", "{}", R"({"originalFile":"a\nb\nc\nd",)" + patch + "}", "", false,
       R"([{"diff":{"path":"","old_text":"a\nb\nc\nd","new_text":"a\nb\nC\nd"}}])"},
      {"MultiEdit", "{}", R"({"originalFile":"a\nb",)" + patch + "}", "", false,
       R"([{"diff":{"path":"","old_text":"b\nc","new_text":"b\nC"}}])"},
      {"Write", R"({"file_path":"f","content":"x"})", "null", "denied", true,
       R"([{"diff":{"path":"f","new_text":"x"}},{"text":"denied"}])"},
      {"Bash", "{}", R"({"stdout":"o","stderr":"e","interrupted":true})", "", true,
       R"([{"terminal":{"output":"o\ne"}},{"text":"Interrupted"}])"},
      {"Bash", "{}", R"("Error: Exit code 2\nno")", "", true,
       R"([{"terminal":{"output":"no","exit_code":2,"exited":true}}])"},
      {"Bash", R"({"command":"c"})", "null", "blocked", true, R"([{"terminal":{"command":"c"}},{"text":"blocked"}])"},
      {"Read", "{}", "null", "", false, "[]"},
  };
  for (const auto& c : cases) {
    // The result only refers to its details, so the decoded value has to live through this call,
    // which a temporary in the same expression does.
    const ToolCall call =
        FinishedCall("t", {c.name, json::Decode(c.input)}, {c.text, c.is_error, json::Decode(c.details)});
    // Comparing the encoded JSON also catches fields that should be absent, such as old_text for a
    // new file.
    EXPECT_EQ(json::Encode(call.contents), c.contents) << c.details;
  }
}

}  // namespace
}  // namespace orvane::chat::claude
