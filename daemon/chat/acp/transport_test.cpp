// What an agent written on the protocol's own library cannot be made to do; tests/interop has the rest.
#include "chat/acp/transport.h"

#include "base/testing/testing.h"
#include "chat/testing/agent_peer.h"
#include "chat/testing/outline.h"

namespace orvane::chat::acp {
namespace {

// The agent's side of the conversation, played by the test step by step. Expect keeps the request
// it heard in request_ and Reply answers with that request's id, so a test can send updates
// between the two, as an agent does while it replays a history.
class Agent : public AgentPeer {
 public:
  using AgentPeer::AgentPeer;

  // Expects that request, and returns its params.
  json::Value Expect(std::string_view method) {
    request_ = Hear();
    EXPECT_EQ(request_["method"].AsString(), method);
    return request_["params"];
  }
  // `members` is the inside of a JSON object, with either a result or an error. The id goes back
  // as a string, "3" for request 3, so a test that answers this way also relies on the transport
  // matching such an id to its own number.
  void Reply(std::string_view members) { Say(fmt::format(R"({{"id":"{}",{}}})", request_["id"].AsInt(), members)); }
  json::Value Serve(std::string_view method, std::string_view members) {
    const json::Value params = Expect(method);
    Reply(members);
    return params;
  }
  // A notification has no id, so no answer is due. `members` must not be empty, or the comma
  // before it would make the JSON invalid.
  void Update(std::string_view kind, std::string_view members) {
    Say(fmt::format(R"({{"method":"session/update","params":{{"update":{{"sessionUpdate":"{}",{}}}}}}})", kind,
                    members));
  }

  // Opens a session with an agent that claims no capabilities, and drops the events of the start
  // so that a test sees only what follows. Both requests must be served before started.get(),
  // which would otherwise wait for answers that this same thread has yet to give.
  void Open(StartSpec spec = {}) {
    auto started = Start(std::move(spec));
    Serve("initialize", R"("result":{})");
    Serve("session/new", R"("result":{"sessionId":"s"})");
    started.get();
    Take();
  }

 private:
  json::Value request_;
};

// Loading and resuming are both offered and both refused, so the session must still open as a new
// one, with a warning for each attempt that failed.
TEST(AcpTransport, FallsBackFromLoadToResumeToANewSession) {
  Agent agent("grok");
  auto started = agent.Start({.resume_id = "old", .import_history = true, .system_prompt = " be brief "});
  agent.Serve("initialize",
              R"("result":{"agentCapabilities":{"load_session":true,"sessionCapabilities":{"resume":{}}}})");
  // Loading carries no system prompt. It arrives, trimmed, as the rules of session/new below.
  EXPECT_TRUE(agent.Expect("session/load")["_meta"].is_null());
  // Part of a history arrives before the load fails. It must not reach the chat: the outline below
  // holds nothing but the two warnings.
  agent.Update("agent_message_chunk", R"("content":{"type":"text","text":"half a history"})");
  agent.Reply(R"("error":{"code":-32000,"message":"gone","data":"token=abc"})");
  agent.Serve("session/resume", R"("error":{"code":1,"message":"m","data":{"http_status":429,"message":"slow"}})");
  EXPECT_EQ(agent.Serve("session/new", R"("result":{"sessionId":"new"})")["_meta"]["rules"], "be brief");

  const SessionInfo info = started.get();
  EXPECT_EQ(info.agent_session_id, "new");
  EXPECT_FALSE(info.resumed || info.replays_history);
  EXPECT_THAT(Outline(agent.Take()),
              ElementsAre("warn: Could not load the conversation history (gone: token=[REDACTED] (code -32000)); "
                          "continuing without it.",
                          "warn: Could not resume the previous session (HTTP 429: slow); started a new one."));
}

// One replay becomes two turns, with boundaries that the agent never sent: the second user message
// closes the first turn, and the answer to session/load closes the last.
TEST(AcpTransport, GathersAReplayIntoTurns) {
  Agent agent("opencode");
  auto started = agent.Start({.resume_id = "old", .import_history = true});
  agent.Serve("initialize", R"("result":{"agentCapabilities":{"loadSession":true}})");
  agent.Expect("session/load");
  // Chunks with one messageId form one message. The quotes that enclose it open in this chunk and
  // close in the next, so they can be dropped only once the text is joined, which leaves ab.
  agent.Update("user_message_chunk", R"("messageId":"1","content":{"type":"text","text":"\"a"})");
  agent.Update("user_message_chunk", R"("messageId":"1","content":{"type":"text","text":"b\""})");
  agent.Update("user_message_chunk", R"("messageId":"1","content":{"type":"resource_link","uri":"file:///a%20b"})");
  agent.Update("agent_message_chunk", R"("content":{"type":"text","text":"c"})");
  agent.Update("agent_message_chunk", R"("content":{"type":"text","text":"d"})");
  // This call never finishes, so the end of its turn has to close it as failed.
  agent.Update("tool_call", R"("toolCallId":"t","status":"in_progress")");
  agent.Update("session_info_update", R"("title":"Title")");
  agent.Update("user_message_chunk", R"("messageId":"2","content":{"type":"text","text":"e"})");
  agent.Reply(R"("result":null)");

  EXPECT_TRUE(started.get().replays_history);
  const Events events = agent.Take();
  EXPECT_THAT(Outline(events), ElementsAre("started", "user: ab", "text: cd", "tool in_progress", "tool failed",
                                           "end_turn", "started", "user: e", "end_turn"));
  EXPECT_THAT(AllOfKind<UserMessage>(events)[0].attachments, ElementsAre("/a b"));
  EXPECT_THAT(AllOfKind<SessionInfoEvent>(events),
              ElementsAre(SessionInfoEvent{.agent_session_id = "old", .title = "Title"}));
}

// The config lists a, mode and model in that order, yet the model is requested first. A setting
// that cannot be restored costs a warning and does not fail the start.
TEST(AcpTransport, RestoresOlderSettingsModelFirst) {
  Agent agent("agy");
  auto started = agent.Start({.config = {{"a", "1"}, {"mode", "plan"}, {"model", "m2"}}, .system_prompt = "p"});
  agent.Serve("initialize", R"("result":{})");
  agent.Serve("session/new",
              R"("result":{"sessionId":"s","modes":{"currentModeId":"ask","availableModes":[{"id":"ask"}]},
      "models":{"currentModelId":"m1","availableModels":[{"modelId":"m1"},{"modelId":"m2"}]}})");
  EXPECT_EQ(agent.Serve("session/set_model", R"("result":{})")["modelId"], "m2");
  // The agent listed only the mode "ask", but "plan" is still requested, and the refusal supplies
  // the text of the warning. No request follows for "a", which fails inside the transport.
  EXPECT_EQ(agent.Serve("session/set_mode", R"("error":{"code":-32602,"message":"no"})")["modeId"], "plan");
  started.get();

  const Events events = agent.Take();
  EXPECT_THAT(Outline(events),
              ElementsAre(StartsWith("warn: This version of agy"), "warn: Could not restore Mode = plan: no",
                          "warn: Could not restore a = 1: chat: the agent does not support this setting"));
  // The session opened with m1, so the last info must show the model that was set afterwards.
  EXPECT_EQ(AllOfKind<SessionInfoEvent>(events).back().model, "m2");
}

TEST(AcpTransport, SendsThePreambleOnceAndExplainsASilentCommand) {
  Agent agent("opencode");
  agent.Open({.preamble = "before"});
  // The first prompt gets the preamble in its own text block, after which it is used up. The
  // second has no text, so it sends a link alone, with the path's bytes escaped in the URL but not
  // in the name.
  const std::pair<PromptInput, const char*> cases[] = {
      {{"/nope now"}, R"([{"type":"text","text":"before\n\n/nope now"}])"},
      {{"", {"/a b/é"}}, R"([{"type":"resource_link","uri":"file:///a%20b/%C3%A9","name":"é"}])"},
  };
  for (const auto& [input, blocks] : cases) {
    auto turn = agent.Prompt(input);
    EXPECT_EQ(json::Encode(agent.Serve("session/prompt", R"("result":{"stopReason":"odd"})")["prompt"]), blocks);
    turn.get();
  }
  // Only the first prompt was a command that ended without output, so only it is explained. The
  // unknown stop reason "odd" counts as end_turn.
  EXPECT_THAT(Outline(agent.Take()),
              ElementsAre("info: opencode ignored unknown command /nope", "end_turn", "end_turn"));
}

// A failed prompt may have shown nothing else, for all the time that the agent tried: the chat says why, at a length
// that a person reads, however much the agent wrote.
TEST(AcpTransport, ShowsWhyAPromptFailed) {
  Agent agent("opencode");
  agent.Open();
  // Half the limit leaves room for the JSON around the words, so the line is accepted and it is
  // the notice that has to shorten them.
  std::string words;
  while (words.size() < kMaxLineBytes / 2) words += "the model is down ";
  auto turn = agent.Prompt({"a"});
  agent.Serve("session/prompt",
              fmt::format(R"("error":{{"code":-32603,"message":"Internal error","data":{{"message":"{}"}}}})", words));
  // The message inside the error's data is preferred to the general "Internal error".
  EXPECT_THAT([&] { turn.get(); }, ThrowsText("acp: session/prompt: the model is down the model"));
  const std::vector<Notice> notices = AllOfKind<Notice>(agent.Take());
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_LE(notices[0].text.size(), 2 * KiB);
  EXPECT_EQ(notices[0].level, "error");
  EXPECT_THAT(notices[0].text, StartsWith("opencode: the model is down the model"));
  // The cut falls within the agent's words, so the code after them survives.
  EXPECT_THAT(notices[0].text, EndsWith("… (code -32603)"));
}

TEST(AcpTransport, SurvivesOversizedLines) {
  const LogCapture log;
  // This text alone is as long as a line may be, so any JSON around it exceeds the limit.
  const std::string huge(kMaxLineBytes, 'x');
  Agent agent("grok");
  agent.Open();
  // The id stands before the huge part. The transport still finds it and refuses the request under
  // that id, so the agent is not left waiting.
  agent.Say(R"({"id":"q","method":"ask","params":")" + huge + R"("})");
  EXPECT_EQ(json::Encode(agent.Hear()),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"agent message exceeds 16 MB"}})");

  auto turn = agent.Prompt({"a"});
  agent.Expect("session/prompt");
  // Here the id comes after the huge part and has to be found there. It is 3 because initialize
  // and session/new came before this prompt.
  agent.Say(R"({"result":")" + huge + R"(","id":3})");
  EXPECT_THAT([&] { turn.get(); }, ThrowsText("acp: session/prompt: agent message exceeds 16 MB"));

  // The oversized answer failed one prompt and not the connection, so another can be sent. Hanging
  // up while it is pending must end it with an error instead of an endless wait.
  turn = agent.Prompt({"b"});
  agent.Expect("session/prompt");
  agent.HangUp();
  EXPECT_THAT([&] { turn.get(); }, ThrowsSentinel(ErrAgentClosed));
}

TEST(AcpToolCalls, RememberWhatAnUpdateLeavesOut) {
  // The order matters, as the three updates of call 1 build on each other: the command comes from
  // the first, the output from the second and the exit code from the third. An unknown status is
  // left out, and the diff of call 2 takes its missing path from the location.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"toolCallId":"1","kind":"execute","status":"odd","rawInput":{"cmd":["ls","<"]}})",
       R"({"tool_call_id":"1","tool_kind":"execute","input_summary":"ls <",)"
       R"("raw_input":"{\n  \"cmd\": [\n    \"ls\",\n    \"<\"\n  ]\n}","contents":[{"terminal":{"command":"ls <"}}]})"},
      {R"({"toolCallId":"1","rawOutput":{"output":"Created At: now\r\nCommand output:\r\nx"}})",
       R"({"tool_call_id":"1","contents":[{"terminal":{"command":"ls <","output":"x"}}]})"},
      {R"({"toolCallId":"1","status":"failed","rawOutput":{"metadata":{"exit":2}}})",
       R"({"tool_call_id":"1","status":"failed",)"
       R"("contents":[{"terminal":{"command":"ls <","output":"x","exit_code":2,"exited":true}}]})"},
      {R"({"toolCallId":"2","kind":"switch_mode","locations":[{"path":"f","line":3}],
           "content":[{"type":"diff","oldText":"a\nb","newText":"c"},{"type":"content","content":{"type":"text","text":"t"}}]})",
       R"({"tool_call_id":"2","tool_kind":"other","content":"--- \n+++ \n-a\n-b\n+c\nt","locations":["f:3"],)"
       R"("contents":[{"diff":{"path":"f","old_text":"a\nb","new_text":"c"}},{"text":"t"}]})"},
  };
  ToolCalls calls;
  for (const auto& [update, shown] : cases) {
    EXPECT_EQ(json::Encode(*calls.Translate(json::Decode(update)).at(0).As<ToolCall>(), json::kPlain), shown);
  }
  calls.Translate(json::Decode(R"({"toolCallId":"3","title":"todowrite"})"));
  EXPECT_THAT(Outline(calls.Translate(json::Decode(R"({"toolCallId":"3","rawInput":{"todos":[{}]}})"))),
              ElementsAre("tool", "plan of 1"));
}

}  // namespace
}  // namespace orvane::chat::acp
