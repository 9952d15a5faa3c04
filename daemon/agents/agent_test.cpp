/*
 * Checks what the adapters have in common, then the shared helpers for titles and transcript
 * lines. The registry tests loop over All(), so an adapter added there comes under the same rules
 * without further code, except for the literal expectations, which name adapters. Tests that touch
 * files work in temporary directories or a temporary home.
 */
#include "agents/history.h"
#include "agents/testing/transcripts.h"
#include "agents/transcript/titles.h"

namespace orvane::agents {
namespace {

TEST(Registry, KnowsSixAgentsByTheirExactNames) {
  Strings rows;
  for (const Agent* agent : All()) {
    EXPECT_EQ(ByBin(agent->Bin()), agent);
    EXPECT_EQ(DerivedTranscript(*agent), agent->Bin() == "agy");
    // A row shows resuming by id, resuming the latest conversation, and the install command, so a
    // changed trait appears as a changed row.
    rows.push_back(fmt::format("{}: {} / {} / {}", agent->Bin(), Join(agent->ResumeArgs("ID"), " "),
                               Join(agent->ResumeArgs(""), " "), agent->InstallCommand()));
  }
  EXPECT_THAT(
      rows,
      ElementsAre("claude: --resume ID / --continue / curl -fsSL https://claude.ai/install.sh | bash",
                  "codex: resume ID / resume --last / curl -fsSL https://chatgpt.com/codex/install.sh | sh",
                  "grok: --resume ID / --continue / curl -fsSL https://x.ai/cli/install.sh | bash",
                  "agy: --conversation ID / --continue / curl -fsSL https://antigravity.google/cli/install.sh | bash",
                  "opencode: --session ID / --continue / curl -fsSL https://opencode.ai/install | bash",
                  "pi: --session ID / --continue / curl -fsSL https://pi.dev/install.sh | sh"));
  for (const char* name : {"", "Claude", "/usr/bin/claude", "claude "}) EXPECT_EQ(ByBin(name), nullptr) << name;
}

TEST(Registry, WithoutAHomeNothingIsFound) {
  TempHome home;
  home.SetEnv("HOME", "");
  for (const Agent* agent : All()) {
    SCOPED_TRACE(agent->Bin());
    EXPECT_THAT(agent->ListSessions(), IsEmpty());
    EXPECT_EQ(agent->SessionTitle("/w", kFirstId), "");
    if (const auto* reader = agent->As<HistoryReader>()) {
      EXPECT_THAT(reader->HistoryFiles(), IsEmpty());
    }
    // Try yields the error that was thrown, so a value here means that the call threw. pi is the
    // one adapter expected to stay quiet.
    EXPECT_EQ(Try([&] { agent->ResolveSessionID("/w", 0); }).has_value(), agent->Bin() != "pi");
    EXPECT_EQ(Try([&] { agent->TranscriptPath("/w", kFirstId); }).has_value(),
              IsOneOf(agent->Bin(), {"claude", "codex", "grok"}));
  }
}

TEST(Registry, NoIdLeadsOutOfTheAgentsFolder) {
  TempHome home;
  for (const Agent* agent : All()) {
    // The ids are an empty one, one that climbs to a parent, one with a backslash and an absolute
    // path.
    for (const char* id : {"", "../../x", "a\\b", "/etc/passwd"}) {
      EXPECT_EQ(agent->TranscriptPath("/w", id), "") << agent->Bin() << " " << id;
    }
  }
}

TEST(Titles, AreOneLineCutAtACharacter) {
  const std::string full(120, 'a');
  EXPECT_EQ(TruncateTitle("  one\ntwo "), "one two");
  // Surrounding spaces go before the length is measured, so these 122 bytes still fit into 120.
  EXPECT_EQ(TruncateTitle(" " + full + " "), full);
  EXPECT_EQ(TruncateTitle(full + "b"), full + "…");
  // 119 letters and a two-byte character make 121 bytes. A cut at 120 would split that character,
  // so it is dropped whole.
  EXPECT_EQ(TruncateTitle(full.substr(1) + "é"), full.substr(1) + "…");
}

TEST(Lines, OnlyCompleteOnesAreConsumed) {
  TempDir dir;
  const std::string longest(kMaxLineBytes - 1, 'x');
  const Path path = dir.Write("t", Lines({"a\r", longest, longest + "x", "b"}) + longest + "torn");
  std::vector<size_t> sizes;
  const LineVisitor visit = [&](std::string_view line) { sizes.push_back(line.size()); };
  const uint64_t next = ScanLines(path, 0, visit);
  // The carriage return is not counted, and the line that is one byte too long is skipped without
  // ending the scan.
  EXPECT_THAT(sizes, ElementsAre(1, longest.size(), 1));

  dir.Append("t", "\ncd\n");
  sizes.clear();
  // The torn line is complete now but over the limit, so `cd` is the one line reported.
  EXPECT_EQ(ScanLines(path, next, visit), Stat(path)->size);
  EXPECT_THAT(sizes, ElementsAre(2));
}

TEST(Lines, AFifoIsAnErrorAndNotAWait) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "t").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader without this
  // check could hang.
  EXPECT_THAT([&] { ScanLines(dir / "t", 0, nullptr); }, ThrowsText("not a regular file"));
  EXPECT_THAT([&] { ScanLines(dir / "none", 0, nullptr); }, ThrowsText("no such file"));
  EXPECT_EQ(FileFirstLine(dir / "t"), "");
}

TEST(Lines, TheDirectoryIsFoundInAHeadThatIsCutOff) {
  EXPECT_EQ(FindCwd(R"({"cwd" : "\/a \"b\" \\n \u00e9", "more": "cut o)"), R"(/a "b" \n \u00e9)");
  // Without its closing quote the value may be a shortened path, so nothing is returned.
  EXPECT_EQ(FindCwd(R"({"cwd":"/cut o)"), std::nullopt);
}

}  // namespace
}  // namespace orvane::agents
