/*
 * Checks the sync code without a real mutagen: argument lists are compared directly, listings are
 * literal JSON, and a shell script plays the program where one must run. States and progress are
 * read through ParseSessions, so decoding is tested along with the rules that follow it. The
 * ignore patterns are a table of pattern, path and expected answer.
 */
#include "base/testing/testing.h"
#include "remote/sync/ignore.h"
#include "remote/sync/mutagen.h"

namespace orvane::remote {
namespace {

// The unlabelled session in front must be skipped each time. `members` can't be empty, because a
// comma stands before it; at() throws if the labelled session is lost.
SyncSession sessionWith(std::string_view members) {
  return ParseSessions(fmt::format(R"([{{"labels": {{}}}}, {{"labels": {{"orvane-ws": "w"}}, {}}}])", members)).at("w");
}

TEST(Sync, TheLocalFolderCanOnlyBeAPath) {
  const Strings arguments = Mutagen::CreateArgs({"w1", "/src", "box:/dst", {" logs ", ""}});
  // Six fixed arguments, twelve default patterns, then "--ignore=logs" and the two folders. The
  // empty pattern adds nothing.
  ASSERT_THAT(arguments, SizeIs(6 + 12 + 3));
  EXPECT_THAT(Join(arguments, " "),
              AllOf(StartsWith("sync create --name=orvane-w1 --label=orvane-ws=w1 --mode=two-way-safe"),
                    EndsWith("--ignore=*.pyc --ignore=logs /src box:/dst")));
  for (const std::string folder : {"-x", "host:dir"}) {
    // rbegin()[1] is the last argument but one, the local folder.
    EXPECT_EQ(Mutagen::CreateArgs({"w1", folder, "box:/dst"}).rbegin()[1], "./" + folder);
  }
}

TEST(Sync, NeedsTheProgramAndItsAgents) {
  const TempHome home;
  EXPECT_THAT([&] { Mutagen(home.path(), ""); }, ThrowsSentinel(ErrSyncUnavailable));
  // Prints the ssh folder it was given and exits with 3. The last error below therefore shows that
  // "/opt" reached the child, and that standard output is quoted when standard error is blank.
  home.Script("tools/mutagen/mutagen", "echo \"$MUTAGEN_SSH_PATH\"; exit 3");
  EXPECT_THAT([&] { Mutagen(home.path(), ""); }, ThrowsText("has no mutagen-agents.tar.gz next to it"));
  home.Write("tools/mutagen/mutagen-agents.tar.gz", "");
  EXPECT_THAT([&] { Mutagen(home.path(), "/opt").List(Patiently()); },
              ThrowsText("mutagen sync list: exit status 3: /opt"));
}

TEST(Sync, States) {
  EXPECT_THAT(ParseSessions("null"), IsEmpty());
  EXPECT_THAT([] { ParseSessions("{"); }, ThrowsText("mutagen sync list: "));
  // Several rows pit two rules against each other: a conflict wins over scanning, a pause over
  // watching, and an error turns "connecting-beta" from disconnected into an error.
  const std::pair<const char*, api::SyncState> cases[] = {
      {R"("status": "watching", "alpha": {"scanned": true}, "beta": {"scanned": true})", api::SYNC_STATE_IDLE},
      {R"("status": "watching", "alpha": {"scanned": true})", api::SYNC_STATE_SYNCING},
      {R"("status": "scanning", "conflicts": [{"root": "a"}])", api::SYNC_STATE_CONFLICT},
      {R"("status": "watching", "paused": true)", api::SYNC_STATE_DISCONNECTED},
      {R"("status": "connecting-beta", "lastError": "x")", api::SYNC_STATE_ERROR},
      {R"("status": "halted-on-root-deletion")", api::SYNC_STATE_ERROR},
      {R"("status": "unknown")", api::SYNC_STATE_UNSPECIFIED}};
  for (const auto& [members, state] : cases) EXPECT_EQ(sessionWith(members).status.state(), state) << members;

  const auto status = sessionWith(R"("conflicts": [)" + Join(Strings(15, R"({"root": "a"})"), ",") + "]").status;
  EXPECT_EQ(status.conflicts(), 15);
  EXPECT_EQ(status.conflict_paths_size(), 10);
  EXPECT_EQ(sessionWith(R"("beta": {"protocol": "ssh", "user": "u", "host": "h", "port": 22})").remote, "u@h:22");
}

TEST(Sync, DescribesATransfer) {
  SyncProgress progress = sessionWith(R"("status": "staging-beta",
      "beta": {"stagingProgress": {"receivedFiles": 5, "expectedFiles": 10, "totalReceivedSize": 1536}})")
                              .progress;
  EXPECT_EQ(progress.Describe().text, "5/10 files · 1.5 KB");
  EXPECT_EQ(progress.Describe().percent, 50);
  // All files received would be 100 percent, but the session is still staging, so 99 is expected.
  progress.received_files = 10;
  EXPECT_EQ(progress.Describe().percent, 99);
}

TEST(Sync, IgnorePatterns) {
  const struct {
    Strings patterns;
    const char* path;
    bool ignored;
  } cases[] = {{DefaultIgnore(), "node_modules/x/y.js", true},
               {DefaultIgnore(), "src/m.pyc", true},
               {DefaultIgnore(), "src/main.py", false},
               {{"*"}, ".", false},
               {{"/build", "!build"}, "build", false},
               {{"build/", "!build/keep"}, "build/keep", true},
               {{"/build"}, "src/build", false},
               {{"docs/*.md"}, "x/docs/a.md", true},
               {{"docs/*.md"}, "docs/sub/a.md", false},
               {{"/a/**/z"}, "a/z", true},
               {{"/a/**/z"}, "a/b/c/z", true}};
  for (const auto& c : cases) EXPECT_EQ(Ignored(c.patterns, c.path), c.ignored) << c.patterns[0] << " " << c.path;
}

}  // namespace
}  // namespace orvane::remote
