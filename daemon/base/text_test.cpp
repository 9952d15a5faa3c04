/*
 * Checks the base library's small parts through known inputs and results: text, times, paths,
 * URLs, hashes, regular expressions, flags and the log. Most tests pair a few accepted forms with
 * a list of bad ones, and print the bad input when it is wrongly taken. Apart from the flags test,
 * where the second parse builds on the variables left by the first, the cases don't depend on each
 * other.
 */
#include "base/text.h"

#include "base/crypto.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/regex.h"
#include "base/testing/testing.h"
#include "base/url.h"

namespace orvane {
namespace {

TEST(Text, QuoteEscapesWhatCannotBeShown) {
  // The expected side is a raw string, so its backslashes are literal. The letter я stays as it
  // is, being printable.
  EXPECT_EQ(Quote("a\"b\\ я\n\a\x01\x7f\xff\u00a0\U000E0001"), R"("a\"b\\ я\n\a\x01\x7f\xff\u00a0\U000e0001")");
}

TEST(Text, KnowsUnicode) {
  EXPECT_EQ(Trim("\u00a0 x y\u3000\n"), "x y");
  EXPECT_THAT(Words(" a\u2003b  c"), ElementsAre("a", "b", "c"));
  EXPECT_EQ(ToLower("ПРИВЕТ\xff"), "привет\xff");
  // The last letters differ: a final sigma must fold together with the capital one.
  EXPECT_TRUE(EqualFold("ΟΔΟΣ", "οδος"));
  EXPECT_FALSE(EqualFold("ab", "a"));
  // Each of these letters takes two bytes, so a limit of three leaves room for one whole letter
  // and must not split the next.
  EXPECT_EQ(FirstBytes("яя", 3), "я");
  EXPECT_EQ(LastBytes("яю", 3), "ю");
  EXPECT_EQ(EllipsizeRunes("яяя", 2), "яя…");
  // A run of invalid bytes becomes a single U+FFFD, and one already in the text stays. The literal
  // is broken before "b" because that is a hex digit and would join the escape.
  EXPECT_EQ(RepairUtf8("12345678a\xff\xfe"
                       "b\xed\xa0\x80\uFFFD\xd0"),
            "12345678a\uFFFDb\uFFFD\uFFFD\uFFFD");
}

TEST(Text, ReadsOnlyWholeNumbersThatFit) {
  EXPECT_EQ(ParseInt("+12"), 12);
  // 256 is one more than uint8_t holds, and an unsigned type takes no minus.
  for (const char* bad : {"", " 1", "1x", "+-1", "-1", "256"}) EXPECT_FALSE(ParseInt<uint8_t>(bad)) << bad;
}

TEST(Text, OffWordsInAnyCaseTurnASwitchOff) {
  for (const char* off : {"0", "no", " OFF\t", "False", "nO"}) EXPECT_TRUE(IsOffWord(off)) << off;
  for (const char* other : {"", "1", "yes", "of", "0 0", "disabled"}) EXPECT_FALSE(IsOffWord(other)) << other;
}

TEST(Time, DurationsGoBothWays) {
  // Each text is in the very form that FormatDuration writes, or the round trip would not give it
  // back.
  for (const char* text : {"0s", "7ns", "1.5µs", "150ms", "1.001s", "1m30s", "-2h0m0.5s"}) {
    EXPECT_EQ(FormatDuration(ParseDuration(text)), text);
  }
  // The last one is about 3.6e19 nanoseconds, beyond the 9.2e18 that a Duration can hold.
  for (const char* bad : {"", "5", "1d", "h", "1..2s", "9999999h"}) EXPECT_THROW(ParseDuration(bad), Error) << bad;
}

TEST(Time, Rfc3339AndZones) {
  // This is 01:30 UTC, half an hour after Berlin went to summer time, so the clock there shows
  // 03:30.
  const Time t = *ParseRfc3339("2026-03-29T03:30:00.250+02:00");
  EXPECT_EQ(FormatRfc3339Nano(t), "2026-03-29T01:30:00.25Z");
  EXPECT_FALSE(ParseRfc3339("2026-02-30T00:00:00Z"));
  EXPECT_FALSE(ParseRfc3339("2026-02-03T00:00:00"));

  const TimeZone berlin = TimeZone::Load("Europe/Berlin");
  EXPECT_EQ(FormatRfc3339(t, berlin), "2026-03-29T03:30:00+02:00");
  EXPECT_EQ(berlin.Civil(t), (CivilTime{2026, 3, 29, 3, 30, 0, 0}));
  // The clock jumped from 02:00 to 03:00 that night, so 02:30 never came.
  EXPECT_EQ(berlin.Resolve({2026, 3, 29, 2, 30}).kind, TimeZone::Readings::kSkipped);
  EXPECT_THAT([] { TimeZone::Load("/etc/localtime"); }, ThrowsText("unknown time zone"));
}

TEST(Path, IsLexical) {
  EXPECT_EQ(CleanPath("/../a//b/./../c/"), "/a/c");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(JoinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(BaseName("a/b/"), "b");
  // "..b" is an ordinary name, though it begins with two dots.
  EXPECT_TRUE(IsWithin("/a", "/a/..b"));
  EXPECT_FALSE(IsWithin("/a", "/ab"));
  EXPECT_FALSE(IsWithin("/a", "/a/../b"));
}

TEST(Url, ParsesAndResolves) {
  const Url url = Url::Parse("HTTP://me@[::1]:81/a/b?x=1+2&y=%D1%8F&bad=%z#top");
  EXPECT_EQ(url.Address(), "[::1]:81");
  // The malformed pair bad=%z is dropped, and the others survive.
  EXPECT_EQ(Query::Parse(url.query).Encode(), "x=1+2&y=%D1%8F");
  EXPECT_EQ(url.Resolve("../c?d").ToString(), "http://me@[::1]:81/c?d");
  for (const char* bad : {"http://a:b/", "http://[::1/", "http://a b/", "/%4", "a\nb"}) {
    EXPECT_FALSE(Url::TryParse(bad)) << bad;
  }
}

TEST(Crypto, KnownAnswers) {
  EXPECT_THAT(Sha256Hex("abc"), StartsWith("ba7816bf8f01cfea"));
  const std::string large = "head" + std::string(600 * KiB, 'x');  // more than one read
  StringReader stream(large);
  EXPECT_EQ(Sha256HexOf({}, stream), Sha256Hex(large));
  EXPECT_EQ(Base64("\xfb\xff"), "+/8=");
  EXPECT_EQ(DecodeBase64(Base64Url("\xfb\xff\x01z")), "\xfb\xff\x01z");
  EXPECT_FALSE(DecodeBase64("a b"));
  // The fixed 4 and the [89ab] are the version and variant marks of a random UUID.
  EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").Matches(NewUuid()));
}

TEST(Regex, ReplacesEveryMatch) {
  const auto swap = [](const Regex::Match& m) { return fmt::format("{}{}", m[2], m[1]); };
  EXPECT_EQ(Regex(R"((\w)(\d))").ReplaceAll("a1 я b2", swap), "1a я 2b");
  EXPECT_THAT([] { Regex("("); }, ThrowsText("error parsing regexp"));
}

TEST(Flags, TakeEveryForm) {
  bool json = false;
  std::string name;
  Strings env;
  FlagSet flags("test");
  flags.Add("json", json);
  flags.Add("name", name);
  flags.Add("env", env);
  // The value of --name is the next argument even though it starts with a dash. Parsing stops at
  // "a", which leaves --env=1 unread.
  EXPECT_THAT(flags.Parse(Strings{"-json", "--name", "-x", "a", "--env=1"}), ElementsAre("a", "--env=1"));
  EXPECT_TRUE(json);
  EXPECT_EQ(name, "-x");
  // This form reads on past plain arguments. A lone "-" is one of them, and after "--" everything
  // is.
  EXPECT_THAT(flags.ParseInterspersed(Strings{"a", "--env=A=1", "-", "--json=false", "--", "-env"}),
              ElementsAre("a", "-", "-env"));
  EXPECT_FALSE(json);
  EXPECT_THAT(env, ElementsAre("A=1"));
  for (const char* bad : {"--nope", "--name", "--json=maybe", "---json", "-h"}) {
    EXPECT_THROW(flags.Parse(Strings{bad}), Error) << bad;
  }
}

TEST(Log, QuotesValuesThatNeedIt) {
  const LogCapture captured;
  log::Warn("failed", "id", 7, "after", 90s, "err", Error("no way"), "path", Path("/a"));
  // Only the value with a blank in it gets quotes.
  EXPECT_EQ(captured.text(), "WARN failed id=7 after=1m30s err=\"no way\" path=/a\n");
}

}  // namespace
}  // namespace orvane
