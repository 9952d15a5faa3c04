/*
 * Runs the MCP server in memory and checks what it writes, which tools a window is offered and
 * what they answer. One helper passes a whole input through ServeMCP, another calls a tool
 * directly and flattens its result to a string. Both work on the window state of the fixture,
 * which the tests change as they go, so the order of steps within a test matters. A last test
 * validates the example in the spec reference.
 */
#include "tools/mcp/server.h"

#include "flow/validate.h"
#include "tools/mcp/catalogue.h"
#include "tools/mcp/dispatch.h"
#include "tools/mcp/texts.h"
#include "tools/testing/window.h"

namespace orvane::tools {
namespace {

class Mcp : public WindowTest {
 protected:
  // Returns after the server has ended, so the output includes the answers of calls that were
  // still waiting at the end of the input.
  std::string serve(std::string input) {
    StringReader in(std::move(input));
    StringWriter out;
    ServeMCP({}, in, out, tool_);
    return out.text;
  }

  // The result's text, after "! " when it is an error; "?" for a tool that is not offered.
  std::string call(const char* name, const char* arguments) {
    const auto result = CallMcpTool({}, tool_, name, {arguments});
    if (!result) return "?";
    return ((*result)["isError"].AsBool() ? "! " : "") + (*result)["content"][0]["text"].AsString();
  }

  Strings toolNames() {
    Strings names;
    for (const json::Value& definition : McpToolsFor(tool_)) names.push_back(definition["name"].AsString());
    return names;
  }
};

TEST_F(Mcp, AnswersEachLineAndGoesOn) {
  const auto error = [](const char* id, int code, const char* message) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id, code, message) + "\n";
  };
  // The id is 7.0 because reading it as a number could turn it into 7; the answer has to repeat
  // the bytes as sent.
  const std::string ping = R"({"id":7.0,"method":"ping"})", pong = R"({"jsonrpc":"2.0","id":7.0,"result":{}})"
                                                                   "\n";
  // Exactly at the limit and still accepted; the next case adds one space and is refused.
  const std::string longest = ping + std::string(kMcpMaxLineBytes - ping.size(), ' ');
  const std::pair<std::string, std::string> cases[] = {
      {ping + "\r", pong},
      {longest, pong},
      {longest + " ", error("null", -32700, "parse error: message too large")},
      {"{", error("null", -32700, "parse error")},
      {"[" + ping + "]", error("null", -32700, "parse error")},
      {R"({"id":1,"params":)" + std::string(MiB, '['), error("null", -32700, "parse error")},
      {" \t", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"id":null,"method":"tools/call"})", ""},
      {R"({"id":1,"method":"notifications/cancelled","params":5})", ""},
      {R"({"id":"a","method":"Ping"})", error(R"("a")", -32601, "method not found: Ping")},
      {R"({"id":1,"method":"tools/call"})", error("1", -32602, "invalid params")},
      {R"({"id":1,"method":"tools/call","params":{"name":"team_list"}})", error("1", -32602, "unknown tool team_list")},
  };
  LogCapture log;
  // The ping after each case shows that the server goes on. Only 80 bytes are printed, as some
  // lines are megabytes long.
  for (const auto& [line, answer] : cases) EXPECT_EQ(serve(line + "\n" + ping), answer + pong) << line.substr(0, 80);
}

TEST_F(Mcp, AgreesOnAProtocolVersion) {
  for (const auto& [asked, agreed] :
       {std::pair{R"("2024-11-05")", "2024-11-05"}, {R"("2099-01-01")", "2025-06-18"}, {"5", "2025-06-18"}}) {
    const std::string answer =
        serve(fmt::format(R"({{"id":1,"method":"initialize","params":{{"protocolVersion":{}}}}})", asked));
    EXPECT_EQ(json::Decode(answer)["result"]["protocolVersion"], agreed);
  }
}

TEST_F(Mcp, TheEndOfInputAnswersWaitingCallsButNotCancelledOnes) {
  // The waits have to take real time here: both calls must still be waiting when the cancellation
  // and the end of the input arrive.
  tool_.clock = &Clock::Real();
  const auto run = [](const char* id) {
    return fmt::format(
        R"({{"id":{},"method":"tools/call","params":{{"name":"automation_run","arguments":{{"automation_id":"a"}}}}}})",
        id);
  };
  const std::string cancel = R"({"method":"notifications/cancelled","params":{"requestId":5}})";
  // The number 5 is cancelled and gets no answer; the string "5" is another id, so its call is
  // answered when the input ends.
  const json::Value answer = json::Decode(serve(Join(Strings{run("5"), run(R"("5")"), cancel}, "\n")));
  EXPECT_EQ(answer["id"], "5");
  EXPECT_THAT(answer["result"]["content"][0]["text"].AsString(), StartsWith("Run request "));
}

TEST_F(Mcp, OffersWhatTheWindowMayUse) {
  EXPECT_THAT(toolNames(), SizeIs(10));
  EXPECT_EQ(call("search_my_history", "{}"), "?");
  tool_.employee_id = "e";
  // The value "true" does not turn the teammate tools on: the count goes from 10 to 12 through the
  // two history tools alone. The value "1" then adds five more, which makes 17.
  tool_.env.push_back("ORVANE_TEAM_MCP=true");
  EXPECT_THAT(toolNames(), SizeIs(12));
  tool_.env.push_back("ORVANE_TEAM_MCP=1");
  EXPECT_THAT(toolNames(), SizeIs(17));
  EXPECT_THAT(Split(McpInstructions(tool_), "\n\n"), SizeIs(4));
  // Keeps catalogue and dispatch in step: a tool that is listed but not handled would give "?".
  // Failing on null arguments is fine.
  for (const std::string& name : toolNames()) EXPECT_NE(call(name.c_str(), "null"), "?") << name;

  // In this workspace the five teammate tools are gone again, while the history tools stay.
  tool_.workspace_id = "default";
  EXPECT_THAT(toolNames(), SizeIs(12));
  tool_.team_only = true;
  EXPECT_THAT(toolNames(), ElementsAre("window_checkpoint", "search_my_history", "read_my_history"));
  EXPECT_EQ(call("automation_list", "{}"), "?");
  tool_.inactive = true;
  EXPECT_EQ(call("window_checkpoint", "{}"), "?");
}

TEST_F(Mcp, ToolResults) {
  EXPECT_EQ(call("window_checkpoint", R"({"text":"one"})"), "Status set.");
  // Relies on the call before it, whose text comes back as the previous status.
  EXPECT_EQ(call("window_checkpoint", R"({"text":"two"})"), "Status set. Previous: one");
  EXPECT_EQ(call("window_checkpoint", R"({"text":" "})"), "Status cleared.");
  EXPECT_EQ(call("automation_delete", R"({"automation_id":"a"})"),
            "! revision is required: read it with automation_get");
  // Revision 0 counts as given: the call gets past the check for a missing revision and fails
  // later, for want of data.
  EXPECT_THAT(call("automation_delete", R"({"automation_id":"a","revision":0})"),
              StartsWith("! no data from Orvane yet"));
  EXPECT_THAT(call("automation_run", R"({"automation_id":"a","inputs":{"n":1}})"), StartsWith("! arguments: "));
  EXPECT_THAT(call("automation_propose", R"({"schedule":{"every_hours":-1}})"), StartsWith("! arguments: "));

  // The hub's refusal arrives while the tool sleeps between two looks for an answer.
  clock_.on_sleep = [&] { hubSends(R"(acks { $ state: PROPOSAL_STATE_REJECTED message: "no" })"); };
  EXPECT_EQ(call("automation_run", R"({"automation_id":"a"})"), "! Orvane refused to run automation a: no");

  tool_.window_agent = "grok";
  clock_.slept = 0s;
  clock_.on_sleep = [&] {
    // Approved once, after the first second, and nothing is sent later, so the run never ends and
    // the wait has to run out.
    if (clock_.slept == 1s) hubSends(R"(acks { $ state: PROPOSAL_STATE_APPROVED run_id: "r" })");
  };
  EXPECT_THAT(call("automation_run", R"({"automation_id":"a","wait":9223372036854775807})"),
              HasSubstr("still running"));
  // The wait asked for is the largest int64, yet the sleeps add up to 5700 s: the tool caps it and
  // does not overflow.
  EXPECT_EQ(clock_.slept, 5700s);
}

TEST(McpTexts, TheExampleSpecIsValid) {
  // Takes what follows the marker as the spec, so text added after the example would be read as
  // part of it.
  EXPECT_THAT(flow::Validate(flow::Load(Cut(texts::kSpecReference, "Example:\n").after), {}), IsEmpty());
}

}  // namespace
}  // namespace orvane::tools
