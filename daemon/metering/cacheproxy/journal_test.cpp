/*
 * Checks the measuring side of the cache proxy on literal bytes, with no network: usage read out
 * of answers, requests split into hashed units, prompts compared with the call before, journal
 * rotation and the printed report. The tests follow the order in which a call is measured, from
 * raw answer and request to the journal's files and then the report over them. Expected numbers
 * are worked out from the literals beside them, so a changed literal needs its figures changed
 * too. The file tests use a temporary directory of their own, and the Russian texts are matched as
 * the report prints them.
 */
#include "base/testing/testing.h"
#include "http/gzip.h"
#include "metering/cacheproxy/analysis.h"
#include "metering/cacheproxy/report.h"
#include "metering/cacheproxy/usage_tap.h"

namespace orvane::metering {
namespace {

// Feeds the pieces in order to one new tap, so a test chooses where the answer is cut. The figures
// are taken only after Finish, which also has to deal with a last line that has no line end.
TokenUsage tapped(bool stream, std::string encoding, const std::vector<std::string>& pieces) {
  UsageTap tap(stream, std::move(encoding));
  for (const std::string& piece : pieces) tap.Feed(piece);
  return tap.Finish();
}

TEST(UsageTap, ReadsStreamsAndWholeAnswers) {
  const std::string start =
      R"(data: {"type":"message_start","message":{"usage":{"input_tokens":10,"cache_creation_input_tokens":2000,)"
      R"("cache_read_input_tokens":5000,"output_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":2000}}}})";
  const std::string delta =
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":300}})";
  // The cut at byte 37 falls inside the JSON of the first data line: the event line takes 20 bytes
  // and its end one or two. The tap must therefore join pieces before it parses. "[DONE]" is not
  // JSON and must not stop the later delta from being read.
  for (const std::string eol : {"\n", "\r\n"}) {
    // Cut anywhere, and the last event without its line end.
    const std::string stream = "event: message_start" + eol + start + eol + eol + "data: [DONE]" + eol + delta;
    const TokenUsage usage = tapped(true, "", {stream.substr(0, 37), stream.substr(37)});
    EXPECT_EQ(usage.input_tokens, 10);
    EXPECT_EQ(usage.cache_write, 2000);
    EXPECT_EQ(usage.cache_read, 5000);
    EXPECT_EQ(usage.cache_write_5m, 2000);
    // The delta's count replaces the 1 from message_start and is not added to it, which would give
    // 301. The input figures stay, as the delta does not name them.
    EXPECT_EQ(usage.output_tokens, 300);
    EXPECT_EQ(usage.stop_reason, "end_turn");
  }
  // A stream that stops early keeps the figures seen so far; the empty stop_reason shows that no
  // final delta came.
  const TokenUsage cut = tapped(true, "", {start + "\n"});
  EXPECT_EQ(cut.output_tokens, 1);
  EXPECT_EQ(cut.stop_reason, "");

  const std::string whole =
      R"({"type":"message","stop_reason":"max_tokens","usage":{"input_tokens":3,"output_tokens":4}})";
  EXPECT_EQ(tapped(false, "gzip", {http::Gzip(whole)}).output_tokens, 4);
  EXPECT_EQ(tapped(true, "gzip", {http::Gzip(start + "\n\n" + delta + "\n")}).output_tokens, 300);
  // The declared encoding decides: the bytes are plain JSON, but under "br" they are not read and
  // the counts stay zero.
  EXPECT_EQ(tapped(false, "br", {whole}).output_tokens, 0);
  // Trailing spaces are valid after JSON, so it is size alone that matters here: the answer plus a
  // full buffer of spaces is over the limit, and no figures come out.
  EXPECT_EQ(tapped(false, "", {whole, std::string(kTapBufferMaxBytes, ' ')}).output_tokens, 0);
  EXPECT_EQ(tapped(false, "", {R"({"type":"error","error":{"type":"rate_limit_error"}})"}).stream_error,
            "rate_limit_error");
}

Strings hashesOf(std::string_view body) { return AnalyseRequest(body).hashes; }

TEST(RequestAnalysis, HashesWhatTheClientSentWithoutItsMarkers) {
  // One prompt in four spellings. A plain string hashes as a single text block does, and a cache
  // marker is left out of the hash, so moving a marker does not look like a changed prompt. The
  // order of keys does count, hence the different hash for the swapped block.
  const std::string plain = R"({"messages":[{"role":"user","content":"hello"}]})";
  const std::string block = R"({"messages":[{"role":"user","content":[{"type":"text","text":"hello"}]}]})";
  const std::string marked =
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hello","cache_control":{"type":"ephemeral"}}]}]})";
  const std::string swapped = R"({"messages":[{"role":"user","content":[{"text":"hello","type":"text"}]}]})";
  EXPECT_EQ(hashesOf(plain), hashesOf(block));
  EXPECT_EQ(hashesOf(plain), hashesOf(marked));
  EXPECT_NE(hashesOf(plain), hashesOf(swapped));
  EXPECT_THAT(AnalyseRequest(plain).cache_control, IsEmpty());
  EXPECT_THAT(AnalyseRequest(marked).cache_control, ElementsAre(0));
  // A marker that names no ttl counts as "5m".
  EXPECT_THAT(AnalyseRequest(marked).cache_ttl, ElementsAre("5m"));

  // Units are numbered through tools, system and messages: the tool is 0, s1 and s2 are 1 and 2,
  // the two messages 3 and 4. A message is one unit however many blocks it has. The marker "x" is
  // not an object, yet it still counts, with the default ttl.
  const PromptUnits units = AnalyseRequest(
      R"({"model":"m","tools":[{"name":"a","cache_control":{"ttl":"1h"}}],)"
      R"("system":[{"type":"text","text":"s1"},{"type":"text","text":"s2","cache_control":"x"}],)"
      R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{}}]},)"
      R"({"type":"tool_result","tool_use_id":"nope","content":"x"}]}]})");
  EXPECT_EQ(units.model, "m");
  EXPECT_THAT(units.hashes, SizeIs(5));
  EXPECT_EQ(units.system_from, 1u);
  EXPECT_EQ(units.messages_from, 3u);
  EXPECT_THAT(units.cache_control, ElementsAre(0, 2));
  EXPECT_THAT(units.cache_ttl, ElementsAre("1h", "5m"));
  EXPECT_EQ(units.composition.tools_n, 1);
  EXPECT_EQ(units.composition.media_n, 1);
  EXPECT_TRUE(units.composition.tool_use.contains("Bash"));
  // A tool_result carries only an id, so its name comes from the earlier tool_use with that id: t1
  // gives Bash, and an unknown id is filed under "?".
  EXPECT_TRUE(units.composition.tool_result.contains("Bash"));
  EXPECT_TRUE(units.composition.tool_result.contains("?"));

  for (const char* bad : {"[1,2]", R"({"messages":["text"]})", "{", ""}) {
    EXPECT_THAT([&] { AnalyseRequest(bad); }, ThrowsText("")) << bad;
  }
}

TEST(RequestAnalysis, FindsTheSessionAndTheFirstChange) {
  EXPECT_EQ(SessionFromUserID(R"({"session_id":"s1"})"), "s1");
  EXPECT_EQ(SessionFromUserID("user_x_account_y_session_abc"), "abc");
  // An empty session after the marker stays empty; only an id without the marker gets the "uid:"
  // form, four characters of prefix and twelve more.
  EXPECT_EQ(SessionFromUserID("ends_session_"), "");
  EXPECT_THAT(SessionFromUserID("plain"), StartsWith("uid:"));
  EXPECT_EQ(SessionFromUserID("plain").size(), 16u);

  // first_changed is the index of the first unit that differs from the key's previous call, or -1
  // when there is none. An equal or merely extended prompt gives the old length: {a, b} followed
  // by {a, b, c, d} gives 2, while {x} gives 0.
  PrefixHistory history;
  EXPECT_EQ(history.Observe("k", {"a", "b"}).first_changed, -1);
  const auto same = history.Observe("k", {"a", "b"});
  EXPECT_EQ(same.first_changed, 2);
  EXPECT_EQ(same.prev_blocks, 2);
  EXPECT_EQ(history.Observe("k", {"a", "b", "c", "d"}).first_changed, 2);
  EXPECT_EQ(history.Observe("k", {"x"}).first_changed, 0);
  for (size_t i = 0; i < PrefixHistory::kKeys; ++i) history.Observe(fmt::format("other{}", i), {"a"});
  EXPECT_EQ(history.Observe("k", {"a"}).first_changed, -1);  // the oldest key was forgotten

  JournalLine line;
  // A body that cannot be analysed marks the line instead of throwing, and the session then comes
  // from the header value.
  ObserveRequest(history, "[]", "from-header", line);
  EXPECT_TRUE(line.parse_error);
  EXPECT_EQ(line.session, "from-header");
  EXPECT_EQ(line.first_changed, -1);
}

TEST(Journal, RotatesWithoutSplittingALine) {
  TempDir dir;
  // With a limit of 10 bytes, each 9-byte line fills a file: 9 + 9 and then 9 + 5 are over it, so
  // both later writes rotate first. The second rotation replaces the older generation, and the
  // first line is gone.
  RotatingLog log(dir / "cacheproxy.jsonl", 10);
  log.Write("12345678\n");
  log.Write("abcdefgh\n");
  log.Write("last\n");
  EXPECT_EQ(ReadFile(dir / "cacheproxy.jsonl.1"), "abcdefgh\n");
  EXPECT_EQ(ReadFile(dir / "cacheproxy.jsonl"), "last\n");
  log.Close();
  EXPECT_THAT([&] { log.Write("x\n"); }, ThrowsText("file already closed"));
}

TEST(Report, SaysWhereTheBillGoes) {
  TempDir dir;
  StringWriter out;
  Report({}, out, JournalPaths(dir.path()), {});
  EXPECT_EQ(out.text, "журнал пуст: нет запросов за период\n");

  // Three calls and one broken line, which the report passes over. The second call comes 15
  // minutes after the first in the same window and changes unit 1 of 3, hence the 5–60 minute
  // pause and the changed prefix. The third names no session or window, so it adds to the requests
  // alone.
  dir.Write(
      "cacheproxy.jsonl",
      R"({"ts":"2026-03-01T14:05:00Z","session":"0123456789abcdef","window":"w1","status":200,"ms":1,"bytes_in":1,)"
      R"("first_changed":-1,"prev_blocks":0,"n_blocks":3,"usage":{"input_tokens":100,"cache_creation_input_tokens":0,)"
      R"("cache_read_input_tokens":1000,"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0,"output_tokens":10}})"
      "\nnot json\n"
      R"({"ts":"2026-03-01T14:20:00Z","session":"0123456789abcdef","window":"w1","status":200,"ms":1,"bytes_in":1,)"
      R"("first_changed":1,"prev_blocks":3,"n_blocks":3,"usage":{"input_tokens":0,"cache_creation_input_tokens":20000,)"
      R"("cache_read_input_tokens":0,"ephemeral_5m_input_tokens":20000,"ephemeral_1h_input_tokens":0,"output_tokens":0}})"
      "\n"
      R"({"ts":"2026-03-01T14:21:00Z","status":502,"ms":1,"bytes_in":1,"error":"x","first_changed":-1,"prev_blocks":0,"n_blocks":0})"
      "\n");
  StringWriter report;
  Report({}, report, JournalPaths(dir.path()), {});
  EXPECT_THAT(report.text, HasSubstr("запросов 3, сессий 1, окон 1"));
  EXPECT_THAT(report.text, HasSubstr("статусы: 200×2 502×1"));
  EXPECT_THAT(report.text, HasSubstr("клиент изменил префикс: messages · пауза 5–60м"));
  EXPECT_THAT(report.text, HasSubstr("нет строк с composition"));
  EXPECT_THAT(report.text, HasSubstr("01234567  окно w1"));

  StringWriter later;
  // The start of the period is inclusive: the call at exactly 14:21:00 is kept and the two earlier
  // ones drop out. It has no usage, so the cache share is printed as a dash.
  Report({}, later, JournalPaths(dir.path()), *ParseRfc3339("2026-03-01T14:21:00Z"));
  EXPECT_THAT(later.text, HasSubstr("запросов 1,"));
  EXPECT_THAT(later.text, HasSubstr("  —    чтение кэша"));

  EXPECT_EQ(FormatTokens(999), "999");
  EXPECT_EQ(FormatTokens(1000), "1,000");
  EXPECT_EQ(FormatTokens(1234567), "1,234,567");
  // The fraction is rounded away, and the minus sign does not count as a digit when the thousands
  // are grouped.
  EXPECT_EQ(FormatTokens(-1234.4), "-1,234");
}

}  // namespace
}  // namespace orvane::metering
