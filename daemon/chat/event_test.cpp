/*
 * Holds chat events to one exact stored line, in both directions, and credential masking to exact
 * output. The three table-driven tests share no state: one encodes and decodes good events, one
 * feeds in text that does not carry exactly one payload of its kind, and one masks strings. Since
 * whole lines are compared, a change of field order, escaping or omission shows up here as a
 * failure.
 */
#include "chat/event.h"

#include "base/testing/testing.h"
#include "chat/redact.h"

namespace orvane::chat {
namespace {

TEST(Event, HasOneStoredForm) {
  // Most fields at their default are left out of the line, but `at_ms`, an agent's text and the
  // lists `entries` and `options` stay, as 0, "" and null.
  const struct {
    Event event;
    std::string line;
  } cases[] = {
      {{UserMessage{"a<b", {"/f"}, "c", 7, true}, "t", 5, true},
       R"({"at_ms":5,"turn_id":"t","kind":"user_message","imported":true,"user_message":)"
       R"({"text":"a\u003cb","attachments":["/f"],"client_id":"c","seq":7,"queued":true}})"},
      {{AgentText{}}, R"({"at_ms":0,"kind":"agent_text","agent_text":{"text":""}})"},
      {{Plan{}}, R"({"at_ms":0,"kind":"plan","plan":{"entries":null}})"},
      {{PermissionRequest{"r"}},
       R"({"at_ms":0,"kind":"permission_request","permission_request":{"request_id":"r","options":null}})"},
      {{Turn{"ended", "end_turn", Usage{.output_tokens = 2, .cost_usd = 0.25}}},
       R"({"at_ms":0,"kind":"turn","turn":{"phase":"ended","stop_reason":"end_turn",)"
       R"("usage":{"output_tokens":2,"cost_usd":0.25}}})"},
      {{ToolCall{.tool_call_id = "1", .contents = {{.diff = Diff{"p"}}, {.terminal = Terminal{}}}}},
       R"({"at_ms":0,"kind":"tool_call","tool_call":{"tool_call_id":"1",)"
       R"("contents":[{"diff":{"path":"p"}},{"terminal":{}}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.event), c.line + "\n");
    // Encode ends a line with a bare line feed; Decode must also take a carriage return before it
    // and still yield an equal event.
    EXPECT_EQ(Decode(c.line + "\r\n"), c.event) << c.line;
  }
}

TEST(Event, RefusesWhatIsNotExactlyOneThing) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "chat: malformed event: "},
      {R"({"kind":"turn"})", R"(kind "turn" with 0 payloads)"},
      {R"({"kind":"notice","turn":{}})", R"(kind "notice" with 1 payloads)"},
      {R"({"kind":"turn","turn":{},"plan":{}})", R"(kind "turn" with 2 payloads)"},
      {R"({"kind":"tool_call","tool_call":{"contents":[{"text":"a"},{"text":"b","diff":{}}]}})", "content 1 must"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { Decode(c.first); }, AllOf(ThrowsSentinel(ErrBadEvent), ThrowsText(c.second)));
  }
  // Encode checks as well as Decode, so a content with nothing in it, here at index 0, cannot
  // reach a log.
  EXPECT_THAT([] { Encode({ToolCall{.contents = {{}}}}); }, ThrowsText("content 0 must"));
}

TEST(Redact, MasksCredentialsAndNothingElse) {
  // Also used behind "task-", where "sk-" and the filler appear inside a longer word and must stay
  // as they are.
  const std::string filler(20, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: bearer \t abc.def==", "Authorization: bearer [REDACTED]"},
      {"sk-" + filler + ", xai-" + filler + ", task-" + filler, "[REDACTED], [REDACTED], task-" + filler},
      {"ghp_" + filler + " github_pat_" + filler + " AKIA" + std::string(16, 'Q'), "[REDACTED] [REDACTED] [REDACTED]"},
      {R"({"API_KEY" : "a b", "tokens": 5})", R"({"API_KEY" : "[REDACTED]", "tokens": 5})"},
      {"db.password = 'a b'; x=1&token=\"y\"", "db.password = [REDACTED]; x=1&token=[REDACTED]"},
      {"at " + std::string(40, 'f'), "at [REDACTED]"},
      {"a/A1" + filler + filler, "[REDACTED]"},
      {"/A1" + filler + "/" + filler + filler, "/A1" + filler + "/" + filler + filler},
      {"plain words, 42 of them \xff", "plain words, 42 of them \xff"},
  };
  for (const auto& [text, masked] : cases) {
    EXPECT_EQ(Redact(text), masked);
    // Masking twice must equal masking once, so the mask itself must not match a rule again.
    EXPECT_EQ(Redact(masked), masked);
  }
}

}  // namespace
}  // namespace orvane::chat
