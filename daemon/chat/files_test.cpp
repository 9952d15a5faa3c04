/*
 * Runs the path, record and backup functions against real files in temporary folders. Each test
 * makes its own folder, so they do not depend on each other.
 */
#include "chat/files.h"

#include "base/testing/testing.h"

namespace orvane::chat {
namespace {

TEST(Files, OnlySafeNamesAndSoundLinksMakeAPath) {
  const TempDir data;
  const Path plain = data / "chats/claude/s.jsonl", other = data.Write("chats/claude/t.jsonl", "");
  EXPECT_EQ(LogPath(data.path(), "/opt/claude", "s"), plain);
  EXPECT_EQ(ForkedLogPath(plain, "w"), data / "chats/claude/s.w.jsonl");
  for (const char* id : {"", ".s", "a/b"}) EXPECT_EQ(ResolveLogPath(data.path(), "claude", id), "");

  // One target for each way to be unsound: another agent's folder, a wrong suffix, and a file that
  // does not exist.
  for (const Path& target :
       {data.Write("chats/grok/t.jsonl", ""), data.Write("chats/claude/t.txt", ""), data / "chats/claude/no.jsonl"}) {
    WriteLogLink(plain, target);
    EXPECT_EQ(ResolveLogPath(data.path(), "claude", "s"), plain) << target;
  }
  WriteLogLink(plain, other);
  EXPECT_EQ(ResolveLogPath(data.path(), "claude", "s"), other);
}

TEST(Files, TellsMissingMetaFromDamaged) {
  const TempDir window;
  EXPECT_FALSE(ReadMeta(window.path()));
  WriteMeta(window.path(), {.id = "w", .pid = 7});
  EXPECT_EQ(ReadMeta(window.path())->pid, 7);
  window.Write("chatmeta.json", "{");
  EXPECT_THAT([&] { ReadMeta(window.path()); }, ThrowsText("chat: " + MetaPath(window.path()).native()));
}

TEST(Files, KeepsTheThreeNewestBackups) {
  const TempDir dir;
  const Path log = dir / "[s].jsonl";
  // The second 2000 finds "2000.bak" taken and gets the nanosecond name 2000000000001. That is one
  // nanosecond newer, so pruning removes "2000.bak" and keeps the other.
  for (const int seconds : {2000, 2000, 3000, 4000}) WriteFile(BackupPath(log, FromUnixSeconds(seconds) + 1ns), "");
  // Looks like a backup, but its leading zero is not how BackupPath writes a stamp, so it must
  // survive.
  dir.Write("[s].jsonl.01.bak", "");
  PruneBackups(log);

  Strings left;
  for (const DirEntry& entry : ListDir(dir.path())) left.emplace_back(TrimPrefix(entry.name, "[s].jsonl."));
  EXPECT_THAT(left, ElementsAre("01.bak", "2000000000001.bak", "3000.bak", "4000.bak"));
}

}  // namespace
}  // namespace orvane::chat
