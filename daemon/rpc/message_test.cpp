/*
 * Holds the message conversions to what protobuf itself writes and accepts. Dirty text goes into
 * one message and its repaired form into a twin, and the two must encode alike; JSON is parsed
 * into a message and compared as text once written again. The depth test builds nested values
 * around the limits and checks that TooDeepAt predicts whether a round trip through both forms
 * works. No server or channel takes part.
 */
#include "rpc/message.h"

#include "api/api.h"
#include "base/testing/testing.h"
#include "korvel/v0/automation.pb.h"
#include "korvel/v0/session.pb.h"
#include "korvel/v0/workspace.pb.h"
#include "rpc/testing/support.h"

namespace orvane::rpc {
namespace {

TEST(Message, NeverWritesInvalidText) {
  // One entry for each place where a string can sit: a plain field, a repeated one, a map's key, a
  // map's value and a message inside a repeated field.
  const std::function<void(api::CreateSessionRequest&, const std::string&)> places[] = {
      [](auto& request, auto& text) { request.set_cwd(text); },
      [](auto& request, auto& text) { request.mutable_chat()->add_argv(text); },
      [](auto& request, auto& text) { (*request.mutable_env())[text] = "value"; },
      [](auto& request, auto& text) { (*request.mutable_employee()->mutable_chat_settings())["key"] = text; },
      [](auto& request, auto& text) { request.mutable_employee()->add_memory_files()->set_content(text); },
  };
  for (const auto& put : places) {
    api::CreateSessionRequest raw, repaired;
    // The byte ff never occurs in UTF-8, and ed a0 80 would encode a surrogate, which UTF-8
    // forbids. The four bytes form one invalid run, and the expected text has a single U+FFFD for
    // the whole run.
    put(raw, "a\xff\xed\xa0\x80z");
    put(repaired, "a\uFFFDz");
    EXPECT_EQ(ToBinary(raw), repaired.SerializeAsString());
    EXPECT_EQ(ToJson(raw), ToJson(repaired));
  }
  // A type that holds itself, with the text two of its levels down.
  const auto deep = [](api::AgentStep& step, const std::string& text) {
    auto& list = *(*step.mutable_output_schema()->mutable_fields())["a"].mutable_list_value();
    (*list.add_values()->mutable_struct_value()->mutable_fields())["b"].set_string_value(text);
  };
  api::AgentStep raw, repaired;
  deep(raw, "a\xffz");
  deep(repaired, "a\uFFFDz");
  EXPECT_EQ(ToJson(raw), ToJson(repaired));
  api::OutputChunk chunk;
  // The same byte in a `bytes` field is data, not text: it must come out as base64, ff giving
  // "/w==", and not as U+FFFD.
  chunk.set_data("\xff");
  EXPECT_EQ(ToJson(chunk), R"({"data":"/w=="})");
}

// Encoding looks at a message's maps without copying them into the repeated form that reflection reads them through,
// which kept a copy for as long as the message lived, at each level of maps within maps.
TEST(Message, EncodesMapsWithoutCopyingThem) {
  api::AgentStep step;
  google::protobuf::Struct* level = step.mutable_output_schema();
  // Eight structs, each inside the last one's "deeper" entry, so that a copy made at any level
  // would show in the sum.
  for (int depth = 0; depth < 8; ++depth) {
    for (int i = 0; i < 50; ++i) (*level->mutable_fields())[fmt::format("key {}", i)].set_string_value("value");
    level = (*level->mutable_fields())["deeper"].mutable_struct_value();
  }
  api::CreateSessionRequest request;
  for (int i = 0; i < 1000; ++i) (*request.mutable_env())[fmt::format("NAME_{}", i)] = std::string(100, 'v');
  for (Message* message : std::initializer_list<Message*>{&step, &request}) {
    // Measured once the message is built, so any growth found afterwards comes from the two
    // encoders.
    const size_t held = message->SpaceUsedLong();
    ToBinary(*message);
    ToJson(*message);
    EXPECT_EQ(message->SpaceUsedLong(), held) << message->GetTypeName();
  }
}

TEST(Message, FollowsTheStandardJsonMapping) {
  // Fields are read under either spelling of their name. A state without a name stays the number
  // 9, a zero exit code is left out, a 64-bit number becomes a string and the time moves to UTC.
  EXPECT_EQ(ToJson(Proto<api::Session>(R"({"agent_session_id": "a", "state": 9, "type": 2, "exitCode": 0,
                                           "lastActivityMs": 5, "createdAt": "2026-01-02T03:04:05+01:00"})")),
            R"({"state":9,"createdAt":"2026-01-02T02:04:05Z","type":"WINDOW_TYPE_AGENT","agentSessionId":"a",)"
            R"("lastActivityMs":"5"})");
  // This field tracks its presence, so a false that was set is written where a plain false would
  // be dropped.
  constexpr std::string_view kPresentButFalse = R"({"allowAgentProposals":false})";
  EXPECT_EQ(ToJson(Proto<api::UpdateWorkspaceRequest>(kPresentButFalse)), kPresentButFalse);
  constexpr std::string_view kSchema = R"({"outputSchema":{"enum":[1,"2",null,{},[]]}})";
  EXPECT_EQ(ToJson(Proto<api::AgentStep>(kSchema)), kSchema);
}

TEST(Message, RefusesWhatIsNotAJsonObject) {
  // The last text nests a million arrays: it must end in an error, not in an exhausted stack.
  for (const std::string& text : Strings{"", " ", "{", "[]", "null", "1", "{} {}", "{cwd: 'a'}", R"({"cols": -1})",
                                         R"({"cwd": 1})", "{\"cwd\": \"\xff\"}", std::string(MiB, '[')}) {
    api::CreateSessionRequest request;
    EXPECT_TRUE(Try([&] { FromJson(text, request); })) << text.substr(0, 20);
  }
  // The Proto helper refuses unknown fields, so a misspelt name in a test's JSON fails at once.
  EXPECT_THAT([] { Proto<api::Session>(R"({"colour": 1})"); }, ThrowsText("colour"));
}

// The measure agrees with the library: whatever it lets through encodes in both forms and reads back.
TEST(Message, KnowsHowDeepTheApiCanNest) {
  // Each level of a list is two messages; each level of a struct adds a map entry, which only the binary form counts.
  const auto lists = [](int levels) {
    google::protobuf::Value root;
    google::protobuf::Value* at = &root;
    for (int i = 0; i < levels; ++i) at = at->mutable_list_value()->add_values();
    return root;
  };
  const auto structs = [](int levels) {
    google::protobuf::Value root;
    google::protobuf::Value* at = &root;
    for (int i = 0; i < levels; ++i) at = &(*at->mutable_struct_value()->mutable_fields())["a"];
    return root;
  };
  // Only asks whether both round trips pass without an error; the contents are not compared.
  const auto carried = [](const Message& message) {
    google::protobuf::Value json, binary;
    return !Try([&] { FromJson(ToJson(message), json); }) && !Try([&] { FromBinary(ToBinary(message), binary); });
  };
  // The range straddles the limit: 32 levels are the root and 64 more messages, 65 in all, which
  // just fits; 33 levels make 67.
  for (int levels = 20; levels < 40; ++levels) {
    for (const google::protobuf::Value& value : {lists(levels), structs(levels)}) {
      EXPECT_EQ(!TooDeepAt(value, 0), carried(value)) << levels << " levels of " << value.ShortDebugString();
    }
  }
  EXPECT_EQ(TooDeepAt(lists(kMaxJsonDepth / 2), 0), std::nullopt);
  // One enclosing level lifts the same value from 65 levels to 66, one too many for JSON.
  EXPECT_EQ(TooDeepAt(lists(kMaxJsonDepth / 2), 1), std::vector<std::string>{"list_value"});

  api::Workflow workflow;
  google::protobuf::Value& schema = *(*(*workflow.mutable_graph()->mutable_steps())["s"]
                                           .mutable_agent()
                                           ->mutable_output_schema()
                                           ->mutable_fields())["a"]
                                         .mutable_list_value()
                                         ->add_values();
  schema = lists(kMaxJsonDepth);
  // The list under "a" is what nests too deeply, but the path stops at "output_schema", the field
  // that holds a well-known type.
  EXPECT_EQ(TooDeepAt(workflow, 0), (std::vector<std::string>{"graph", "steps", "s", "agent", "output_schema"}));
}

}  // namespace
}  // namespace orvane::rpc
