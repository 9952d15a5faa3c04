/*
 * Pins the wire format in both directions with tables of cases: lines to commands, bad lines to
 * error texts, and events to lines. Comparisons are exact, because the client sees these very
 * characters.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "core/command.h"
#include "core/event.h"

namespace orvane::voice {
namespace {

// A dir of one space is kept, since only empty text counts as absent. The empty context and the
// numeric device both read as absent, so that line equals a bare Start. Unknown fields such as
// "extra" are ignored.
TEST(Protocol, ParsesCommands) {
  const std::pair<const char*, Command> cases[] = {
      {R"({"op":"load","dir":" ","model_id":"m"})", command::Load{" ", "m"}},
      {R"({"op":"start","context":"c","device":"d"})", command::Start{"c", "d"}},
      {R"({"op":"start","context":"","device":7})", command::Start{}},
      {R"({"op":"context","context":"\u044f"})", command::Context{"я"}},
      {R"({"op":"stop","context":"c"})", command::Stop{"c"}},
      {R"({"op":"transcribe_file","path":"a.wav"})", command::TranscribeFile{"a.wav"}},
      {R"({"op":"cancel"})", command::Cancel{}},
      {R"({"op":"devices","extra":[{}]})", command::Devices{}},
      {R"({"op":"unload"})", command::Unload{}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(ParseCommand(line), expected) << line;
}

// "[]" is valid JSON but not an object, and the 100,000 brackets exceed the parser's nesting
// limit. "Start" fails because operations are case-sensitive. In the escaping case, control
// characters are spelled out while the Cyrillic letter passes unchanged.
TEST(Protocol, SaysWhyALineIsNoCommand) {
  const std::pair<std::string, const char*> cases[] = {
      {"nonsense", "badJSON"},
      {"[]", "badJSON"},
      {R"({"op":"cancel"} x)", "badJSON"},
      {std::string(100'000, '['), "badJSON"},
      {"{}", R"(unknownOp(""))"},
      {R"({"op":5})", R"(unknownOp(""))"},
      {R"({"op":"Start"})", R"(unknownOp("Start"))"},
      {R"({"op":"\"'\\\u0000\t\n\r\u001b\u007fя"})", R"(unknownOp("\"\'\\\0\t\n\r\u{1B}\u{7F}я"))"},
      {R"({"op":"load"})", R"(missing("dir"))"},
      {R"({"op":"load","dir":"d","model_id":""})", R"(missing("model_id"))"},
      {R"({"op":"transcribe_file"})", R"(missing("path"))"},
  };
  for (const auto& c : cases) {
    // Checks the exception's type as well as its entire message.
    EXPECT_THAT([&] { ParseCommand(c.first); }, testing::ThrowsMessage<ProtocolError>(testing::StrEq(c.second)));
  }
}

// The NaN level leaves an empty line rather than invalid JSON. In the partial text the newline is
// escaped, which keeps the event on one line, and the broken byte becomes U+FFFD.
TEST(Protocol, EncodesEvents) {
  const std::pair<Event, std::string> cases[] = {
      {event::Ready{"m", 5}, R"({"ev":"ready","load_ms":5,"model_id":"m"})"},
      {event::Recording{"Микрофон"}, R"({"device":"Микрофон","ev":"recording"})"},
      {event::Level{0.01234}, R"({"ev":"level","rms":0.012})"},
      {event::Level{0.0625}, R"({"ev":"level","rms":0.063})"},
      {event::Level{0}, R"({"ev":"level","rms":0})"},
      {event::Level{NAN}, ""},
      {event::Partial{"a\n\xff"}, "{\"ev\":\"partial\",\"text\":\"a\\n\uFFFD\"}"},
      {event::Final{"", 3200, 412}, R"({"asr_ms":412,"audio_ms":3200,"ev":"final","text":""})"},
      {event::Devices{}, R"({"ev":"devices","list":[]})"},
      {event::Devices{{{"a", "A", true}, {"b", "B"}}},
       R"({"ev":"devices","list":[{"default":true,"name":"A","uid":"a"},{"default":false,"name":"B","uid":"b"}]})"},
      {event::Error{"audio_file", "/a \"b\""}, R"({"code":"audio_file","ev":"error","message":"/a \"b\""})"},
      {event::Cancelled{}, R"({"ev":"cancelled"})"},
      {event::Unloaded{}, R"({"ev":"unloaded"})"},
  };
  // The table omits the final newline that each encoded event carries.
  for (const auto& [event, line] : cases) EXPECT_EQ(Encoded(event), line + "\n");
}

}  // namespace
}  // namespace orvane::voice
