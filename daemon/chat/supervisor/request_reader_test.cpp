/*
 * Checks the scanner against short streams with a known result, and the reader against requests at
 * and beyond the cap. Each stream goes through both forms of Feed, byte by byte and in pieces, and
 * both must give the same text: the count of objects, or the place of the bad byte.
 */
#include "chat/supervisor/request_reader.h"

#include "base/testing/testing.h"

namespace orvane::chat {
namespace {

// "n objects", or where the first byte lies that cannot go on.
std::string scan(std::string_view stream) {
  ObjectScanner scanner;
  int objects = 0;
  for (size_t at = 0; at < stream.size(); ++at) {
    const auto step = scanner.Feed(stream[at]);
    if (step == ObjectScanner::Step::kBad) return fmt::format("bad at {}", at);
    objects += step == ObjectScanner::Step::kEnd;
  }
  return fmt::format("{} objects{}", objects, scanner.inside() ? ", one open" : "");
}

// The same, fed in pieces of `piece` bytes at most.
std::string scanInPieces(std::string_view stream, size_t piece) {
  ObjectScanner scanner;
  int objects = 0;
  for (size_t at = 0; at < stream.size();) {
    const auto [used, step] = scanner.Feed(stream.substr(at, std::min(piece, stream.size() - at)));
    // A piece is left early where an object closes; the next round offers its remaining bytes
    // again.
    at += used;
    // The bad byte is among those used, so it lies one before `at`.
    if (step == ObjectScanner::Step::kBad) return fmt::format("bad at {}", at - 1);
    objects += step == ObjectScanner::Step::kEnd;
  }
  return fmt::format("{} objects{}", objects, scanner.inside() ? ", one open" : "");
}

// Places count from zero. In `{"a":01}` the 0 is byte 5 and the 1 that cannot follow it is byte 6;
// in `{"a":1.}` the fault shows only at byte 7, where a digit had to come.
TEST(ObjectScanner, NoticesMalformedJsonAtItsFirstByte) {
  const struct {
    const char* stream;
    const char* seen;
  } cases[] = {
      {R"( {} {"a" : [1, -0.5e+3, 0, 10E-2, true, false, null, {"b": "\u00e9\"\\\/\n"}, []]}
{"op":"status"} )",
       "3 objects"},
      {"{\n \"op\": \"cancel\"", "0 objects, one open"},
      {"{\"op\": bad json\n", "bad at 7"},
      {R"({"op" "x"})", "bad at 6"},
      {R"({"a":01})", "bad at 6"},
      {R"({"a":[1,]})", "bad at 8"},
      {R"({"a":1])", "bad at 6"},
      {R"({"a":[1}})", "bad at 7"},
      {"{\"a\":\"\x01\"}", "bad at 6"},
      {R"({"a":"\q"})", "bad at 7"},
      {R"({"a":"\u12g4"})", "bad at 10"},
      {R"({"a":tru})", "bad at 8"},
      {R"({"a":1.})", "bad at 7"},
      {R"({"a":1e})", "bad at 7"},
      {R"({"a":-})", "bad at 6"},
      {R"({,})", "bad at 1"},
      {R"({"a":1,})", "bad at 7"},
      {R"({"a"})", "bad at 4"},
      {"[1]", "bad at 0"},
      {R"({"a":{"b":1}}x)", "bad at 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan(c.stream), c.seen) << c.stream;
    // Small pieces split escapes, literals and numbers between calls, while 1000 bytes hold any of
    // these streams whole.
    for (const size_t piece : {1, 3, 1000}) EXPECT_EQ(scanInPieces(c.stream, piece), c.seen) << c.stream << piece;
  }
}

TEST(RequestReader, TakesRequestsUpToTheCap) {
  const std::string head = R"({"op":"send","text":")", tail = R"("})";
  // Exactly kMaxRequestBytes long, the most that is still accepted.
  const std::string longest = head + std::string(kMaxRequestBytes - head.size() - tail.size(), 'a') + tail;

  StringReader stream("{\n  \"op\": \"status\"\n}\n" + longest + "\n{\"op\":\"cancel\"} {\"op\": 7}");
  RequestReader requests(stream);
  EXPECT_EQ(requests.Next(Patiently())->op, "status");
  EXPECT_EQ(requests.Next(Patiently())->text.size(), longest.size() - head.size() - tail.size());
  EXPECT_EQ(requests.Next(Patiently())->op, "cancel");
  // The JSON is well formed, so it is the decoding that gives nothing.
  EXPECT_FALSE(requests.Next(Patiently())) << "an object that is no request";

  StringReader beyond(head + std::string(kMaxRequestBytes, 'a') + tail);
  EXPECT_THAT([&] { RequestReader(beyond).Next(Patiently()); },
              ThrowsText(fmt::format("request exceeds {} MiB", kMaxRequestBytes / MiB)));
}

}  // namespace
}  // namespace orvane::chat
