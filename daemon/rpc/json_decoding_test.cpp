#include "rpc/json_decoding.h"

#include "api/api.h"
#include "base/crypto.h"
#include "base/testing/testing.h"
#include "korvel/v0/automation.pb.h"
#include "korvel/v0/session.pb.h"

namespace orvane::rpc {
namespace {

// The message that `text` decodes into, taken apart or not, and how many bytes were taken apart.
template <class T>
std::pair<std::string, size_t> decoded(std::string text, bool apart) {
  T message;
  if (!apart) {
    FromJson(text, message);
    return {message.SerializeAsString(), 0};
  }
  JsonDecoding decoding(text, message, {});
  FromBinary(decoding.binary(), message);
  decoding.MoveInto(message);
  return {message.SerializeAsString(), decoding.lifted_bytes()};
}

// Whatever is taken apart reads as the converter reads it, and where the converter could read a value otherwise than
// by its place, it reads it itself.
TEST(JsonDecoding, ReadsWhatTheConverterReads) {
  const std::string large(kLiftedValueBytes, 'x'), other(kLiftedValueBytes + 1, '\xfb');
  const std::string a = Base64(large), b = Base64Url(other), small = Base64("small");
  // A value whose last group holds two bytes: with its padding, without it, and with bits set beyond its bytes.
  const std::string padded = Base64(large + "y"), padless = padded.substr(0, padded.size() - 1),
                    loose = padless.substr(0, padless.size() - 1) + 'f';
  const struct {
    std::string text;
    bool taken;  // whether anything is taken apart
  } stage_files[] = {
      {fmt::format(R"({{"sessionId": "w", "files": [{{"name": "a", "data": "{}"}}, {{"data": "{}"}},
                      {{"data": "{}", "name": "c"}}]}})",
                   a, small, b),
       true},
      {fmt::format(R"({{"session_id": "w", "files": [{{"data": "{}"}}], "files": [{{"data": "{}"}}]}})", a, b), false},
      {fmt::format(R"({{"files": [null, {{"data": "{}"}}]}})", a), false},
      {fmt::format(R"({{"files": [{{"data": "{}", "data": "{}"}}]}})", a, b), false},
      {fmt::format(R"({{"files": [{{"data": "\/{}"}}]}})", a.substr(1)), false},
      {fmt::format(R"({{"files": [{{"data": "{}+-"}}]}})", a), false},
      {fmt::format(R"({{"files": [{{"data": "{}!"}}]}})", a), false},
      {fmt::format(R"({{"files": [{{"data": "{}"}}], "unknown": {{"data": "{}"}}}})", a, b), true},
      {fmt::format(R"({{"localPaths": ["{}"], "files": []}})", a), true},
      // A key with an escape may name a field that is also named plainly, and the converter keeps the last.
      {fmt::format(R"({{"f\u0069les": [{{"data": "{}"}}], "files": [{{"data": "{}"}}]}})", small, a), false},
      {fmt::format(R"({{"files": [{{"data": "{}", "d\u0061ta": "{}"}}]}})", a, small), false},
      // Padding that does not close the last group, and bits beyond the last byte, are refused by the converter.
      {fmt::format(R"({{"files": [{{"data": "{}="}}]}})", a), false},
      {fmt::format(R"({{"files": [{{"data": "{}=="}}]}})", padless), false},
      {fmt::format(R"({{"files": [{{"data": "{}"}}]}})", padded), true},
      {fmt::format(R"({{"files": [{{"data": "{}"}}]}})", padless), true},
      {fmt::format(R"({{"files": [{{"data": "{}"}}]}})", loose), false},
  };
  for (const auto& c : stage_files) {
    std::string wanted;
    const auto refused = Try([&] { wanted = decoded<api::StageFilesRequest>(c.text, false).first; });
    std::pair<std::string, size_t> seen;
    const auto error = Try([&] { seen = decoded<api::StageFilesRequest>(c.text, true); });
    ASSERT_EQ(bool(error), bool(refused)) << c.text.substr(0, 80) << ": " << (error ? error->what() : "");
    if (refused) continue;
    const auto& [bytes, lifted] = seen;
    EXPECT_EQ(bytes, wanted) << c.text.substr(0, 80);
    EXPECT_EQ(lifted > 0, c.taken) << c.text.substr(0, 80);
  }
  const std::string input = fmt::format(R"({{"sessionId": "w", "data": "{}", "seq": "3"}})", a);
  EXPECT_EQ(decoded<api::SendInputRequest>(input, true).first, decoded<api::SendInputRequest>(input, false).first);
  EXPECT_GE(decoded<api::SendInputRequest>(input, true).second, large.size());
}

// Large text is taken apart with its escapes decoded, as the converter decodes them; where it might read an escape
// otherwise (a surrogate that is not half of a pair), it reads the value itself.
TEST(JsonDecoding, TakesTextApartAsTheConverterReadsIt) {
  const std::string large(kLiftedValueBytes, 'n');
  const struct {
    std::string note;  // as JSON has it, between the quotes
    bool taken;
  } notes[] = {
      {large, true},
      {large + R"(\n\"\\\/\b\f\r\t \u0000\u0041\u00e9\u20ac\uFFFF\ud83d\ude00 é€)", true},
      {R"(\ud83d\ude00)" + large, true},
      {large + R"(\ud800)", false},
      {large + R"(\ud800x)", false},
      {large + R"(\ud800\u0041)", false},
      {large + R"(\udc00\ud800)", false},
      {std::string(kLiftedValueBytes - 1, 'n'), false},
      // Text that is not UTF-8: a stray byte, a surrogate, an overlong form, a rune beyond the last.
      {large + "\xab", false},
      {large + "\xed\xa0\x80", false},
      {"\xc0\xaf" + large, false},
      {large + "\xf4\x90\x80\x80", false},
  };
  for (const auto& c : notes) {
    const std::string text = fmt::format(R"({{"sessionId": "w", "note": "{}"}})", c.note);
    const std::string tail = c.note.substr(c.note.size() - 20);
    std::string wanted;
    const auto refused = Try([&] { wanted = decoded<api::SetSessionNoteRequest>(text, false).first; });
    std::pair<std::string, size_t> seen;
    const auto error = Try([&] { seen = decoded<api::SetSessionNoteRequest>(text, true); });
    ASSERT_EQ(bool(error), bool(refused)) << tail << ": " << (error ? error->what() : refused->what());
    if (refused) continue;
    EXPECT_EQ(seen.first, wanted) << tail;
    EXPECT_EQ(seen.second > 0, c.taken) << tail;
  }
}

// Many elements that are nothing on the wire hold much once decoded; bytes hold what they are.
TEST(JsonDecoding, TheDecodedSizeCountsWhatEachElementHolds) {
  api::StageFilesRequest empty;
  for (int i = 0; i < 100'000; ++i) empty.add_files();
  const std::string wire = empty.SerializeAsString();
  EXPECT_GT(DecodedBytes(wire, empty), 20 * wire.size());
  EXPECT_GE(DecodedBytes(wire, empty), empty.SpaceUsedLong());

  api::SendInputRequest input;
  input.set_session_id("w");
  input.set_data(std::string(MiB, 'd'));
  EXPECT_GE(DecodedBytes(input.SerializeAsString(), input), MiB);
  EXPECT_LT(DecodedBytes(input.SerializeAsString(), input), MiB + KiB);
  // Fields that the message keeps as unknown ones, each in the wire form that a parser keeps: a field in another
  // wire type than its own, unknown groups, nested or inside elements.
  const auto repeated = [](std::string_view piece, int times) {
    std::string wire;
    for (int i = 0; i < times; ++i) wire += piece;
    return wire;
  };
  const std::string nested_groups = std::string(90, '\x7b') + std::string(90, '\x7c');
  const struct {
    std::string wire;
    bool stage_files;  // else SendInput
  } unknown[] = {
      {repeated(std::string("\x25\x01\x00\x00\x00", 5), 100'000), false},
      {repeated(std::string("\x08\x01", 2), 100'000), false},
      {repeated("\x7b\x7c", 100'000), true},
      {repeated(nested_groups, 2'000), true},
      {repeated(std::string("\x12\x02\x7b\x7c", 4), 100'000), true},
  };
  for (const auto& c : unknown) {
    api::StageFilesRequest files;
    api::SendInputRequest input;
    Message& parsed = c.stage_files ? static_cast<Message&>(files) : input;
    FromBinary(c.wire, parsed);
    EXPECT_GE(DecodedBytes(c.wire, parsed), parsed.SpaceUsedLong()) << Hex(c.wire.substr(0, 8));
  }
  // Maps, whose entries are counted from their keys and values, never from an entry's prototype.
  api::Workflow workflow;
  for (int i = 0; i < 1000; ++i) {
    api::Role& role = (*workflow.mutable_roles())[fmt::format("role {}", i)];
    role.set_agent("claude");
    role.mutable_tools()->add_allow(std::string(100, 'a'));
  }
  (*workflow.mutable_graph()->mutable_steps())["main"].set_next("second");
  api::Run run;
  for (int i = 0; i < 1000; ++i) (*run.mutable_inputs())[fmt::format("name {}", i)] = std::string(100, 'v');
  // Entries that the wire gives a key alone still hold their value whole in the map's node.
  std::string keys_alone;
  for (int i = 0; i < 10'000; ++i) {
    const std::string key = std::to_string(i);
    keys_alone +=
        fmt::format("\x0a{:c}\x0a{:c}{}", static_cast<char>(key.size() + 2), static_cast<char>(key.size()), key);
  }
  api::ParallelStep branches;
  for (Message* map_holder : std::initializer_list<Message*>{&workflow, &run, &branches}) {
    const std::string wire = map_holder == &branches ? keys_alone : map_holder->SerializeAsString();
    const std::unique_ptr<Message> parsed(map_holder->New());
    FromBinary(wire, *parsed);
    EXPECT_GE(DecodedBytes(wire, *parsed), parsed->SpaceUsedLong()) << parsed->GetTypeName();
  }

  // A broken wire form is counted up to where it breaks.
  EXPECT_LT(DecodedBytes(input.SerializeAsString().substr(0, 10), input), KiB);
}

}  // namespace
}  // namespace orvane::rpc
