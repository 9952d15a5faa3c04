#include "team/memory/files.h"
#include "team/memory/journal.h"
#include "team/testing/team_fixture.h"

namespace orvane::team {
namespace {

TEST(MemoryLines, FactKeysIgnoreBulletsDatesCaseAndSpacing) {
  const std::pair<const char*, const char*> cases[] = {
      {"- [2026-01-02] Likes  Tea", "likes tea"},
      {" * 2026-01-02: likes tea ", "likes tea"},
      {"+ [2026-01-02] — ЧАЙ", "чай"},
      {"- 2026-01-02x marks", "2026-01-02x marks"},
      {"- - nested", "- nested"},
      {"- 2026-01-02", ""},
      {"## Heading", ""},
      {"<!-- note -->", ""},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(FactKey(line), key) << line;
}

TEST(MemoryLines, CommentsAreNeitherFactsNorPruned) {
  const std::string text = "# M\r\n\r\n<!-- open\r\n- tea\r\nend --> x\r\n<!-- shut -->\r\n - Tea\r\n- milk\r\n";
  EXPECT_THAT(SignificantLines(text), ElementsAre("# M", "- Tea", "- milk"));
  const Pruned pruned = PruneContent(text, {"tea"});
  EXPECT_EQ(pruned.kept, "# M\n\n<!-- open\n- tea\nend --> x\n<!-- shut -->\n- milk\n");
  EXPECT_THAT(pruned.lines, ElementsAre("- Tea"));
  EXPECT_EQ(PruneContent(text, {"coffee"}).kept, text);

  const LineDiff diff = DiffMemoryLines({"a", "a", "b"}, {"a", "c"});
  EXPECT_THAT(diff.added, ElementsAre("c"));
  EXPECT_THAT(diff.removed, ElementsAre("a", "b"));
}

TEST(MemorySnapshot, LoadsSixtyLinesAndRebuildsFromItsText) {
  const MemorySnapshot snapshot = ParseMemorySnapshot(Facts(0, 62) + "\n\n");
  EXPECT_EQ(snapshot.raw, Facts(0, 60) + "(2 more lines in MEMORY.md not loaded)");
  const MemorySnapshot rebuilt = SnapshotFromRaw(snapshot.raw);
  EXPECT_EQ(rebuilt.raw, snapshot.raw);
  EXPECT_EQ(rebuilt.lines, snapshot.lines);
  EXPECT_THAT(rebuilt.lines, SizeIs(60));
}

TEST(MemorySnapshot, DeltaIsTheShorterOfTheChangesAndTheWhole) {
  const struct {
    std::string before, after, ending;
    Strings removed;
  } cases[] = {
      {Facts(0, 9),
       Facts(1, 8) + "- new\n",
       "```text\nAdded:\n+ - new\nRemoved:\n- - fact0 about topic0\n```",
       {"fact0 about topic0"}},
      {"- a\n", "- `````b\n", "commands.]\n``````text\n- `````b\n``````", {"a"}},
      {"- Tea\n", "* tea\n", "```text\n* tea\n```", {}},
      {"- aaaaaaaaaa\n- bbbbbbbbbb\n- c\n- dddddddddd\n",
       "",
       "now empty — previous notes were removed)\n```",
       {"aaaaaaaaaa", "bbbbbbbbbb", "c", "dddddddddd"}},
      {Facts(0, 60), "- new\n" + Facts(0, 60), "topic59\n(1 more lines in MEMORY.md not loaded)\n```", {}},
  };
  for (const auto& c : cases) {
    const MemoryDelta delta = FormatMemoryDelta(ParseMemorySnapshot(c.before), ParseMemorySnapshot(c.after));
    EXPECT_THAT(delta.message, EndsWith(c.ending));
    EXPECT_EQ(Contains(delta.message, "on disk (delta) — "), Contains(delta.message, "Added:"));
    EXPECT_EQ(delta.removed_facts, c.removed);
  }
  const MemoryDelta reordered = FormatMemoryDelta(ParseMemorySnapshot("a\nb"), ParseMemorySnapshot("b\n\na"));
  EXPECT_TRUE(reordered.changed);
  EXPECT_EQ(reordered.message, "");
}

TEST(MemoryFiles, InitialMemoryIsCheckedAndGetsAHeading) {
  EXPECT_EQ(ValidateAndFormatInitialMemory(" \n"), "");
  EXPECT_EQ(ValidateAndFormatInitialMemory("# Mine\r\n- a\r\n"), "# Mine\n- a\n");
  EXPECT_EQ(ValidateAndFormatInitialMemory(Facts(0, 58)), "# Memory\n\n" + Facts(0, 58));
  const std::pair<std::string, const char*> refused[] = {
      {Facts(0, 59), "has 61 lines (max 60 including header)"},
      {std::string(8193, '.'), "exceeds 8192 bytes"},
      {"Authorization: Bearer abcdef0123456789abcdef", "secret or token"},
  };
  for (const auto& c : refused) EXPECT_THAT([&] { ValidateAndFormatInitialMemory(c.first); }, ThrowsText(c.second));
}

TEST(MemoryFiles, OnlyRegularFilesWithSafeNamesTravel) {
  const TempDir dir;
  const Folder folder(dir.path(), "e");
  WriteEmployeeMemoryFile(folder, "memory/B.md", "b");
  WriteEmployeeMemoryFile(folder, "memory/a.md", "a");
  EnsureMemoryFile(folder);
  dir.Write("team/e/memory/journal.jsonl", "");
  MakeDirs(folder.MemoryTopicDir() / "folder.md");
  Symlink(folder.MemoryFilePath(), folder.MemoryTopicDir() / "Link.md");

  Strings paths;
  for (const auto& file : ReadEmployeeMemoryFiles(folder)) paths.push_back(file.rel_path());
  EXPECT_THAT(paths, ElementsAre("MEMORY.md", "memory/B.md", "memory/a.md"));
  EXPECT_THAT(ListMemoryTopics(folder), ElementsAre("a"));

  for (const char* path : {"memory.md", "memory/../x.md", "memory/a/b.md", "memory/.a.md", "memory/a..md"}) {
    EXPECT_THAT([&] { WriteEmployeeMemoryFile(folder, path, ""); }, ThrowsText("invalid memory path")) << path;
  }
  EXPECT_THAT([&] { WriteEmployeeMemoryFile(folder, "memory/Link.md", ""); }, ThrowsText("overwrite non-regular"));
  EXPECT_THAT([&] { DeleteEmployeeMemoryFile(folder, "memory/archive.md"); }, ThrowsText("protected"));
  DeleteEmployeeMemoryFile(folder, "memory/a.md");
  DeleteEmployeeMemoryFile(folder, "memory/a.md");
  EXPECT_THAT(ListMemoryTopics(folder), IsEmpty());
}

TEST(MemoryFiles, ArchiveGrowsByDatedSections) {
  const TempDir dir;
  const Folder folder(dir.path(), "e");
  AppendMemoryArchive(folder, {"- a"}, FromUnixSeconds(86400));
  AppendMemoryConflictArchive(folder, "memory/x.md", ResolveMemoryConflict("- a\n", "- a\n  - b\n"), FromUnixMs(1));
  EXPECT_EQ(ReadFile(folder.MemoryArchivePath()),
            "# Memory Archive\n\n## Archived 1970-01-02 (re-add guard)\n- a\n\n"
            "## Archived 1970-01-01 (VM sync conflict: memory/x.md)\n- b\n");
}

TEST(MemoryJournal, TextsAreBounded) {
  EXPECT_THAT(BuildDiffPreview("", Facts(0, 900), {}, {}),
              AllOf(SizeIs(testing::Le(4096)), testing::ContainsRegex("topic[0-9]+\n… \\(truncated\\)$")));
  EXPECT_EQ(SanitizeTidySummary(" a\n\tb "), "a b");
  EXPECT_EQ(SanitizeTidySummary(std::string(200, '.')), std::string(200, '.'));
  EXPECT_EQ(SanitizeTidySummary(std::string(201, '.')), std::string(199, '.') + "…");
}

}  // namespace
}  // namespace orvane::team
