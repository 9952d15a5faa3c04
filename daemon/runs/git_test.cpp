/*
 * Runs Git against a real repository in a temporary home. The first two tests go through commits,
 * odd file names and the life of nested worktrees. The last puts a script in the place of git,
 * which stops one `worktree add` halfway, to show that other calls wait for it.
 */
#include "runs/git.h"

#include "base/tasks.h"
#include "base/testing/testing.h"
#include "runs/testing/repository.h"

namespace orvane::runs {
namespace {

// The order of the members counts: the repository lies inside `home`, so it is made after it and
// destroyed before it.
class GitTest : public ::testing::Test {
 protected:
  const TempHome home;
  const Repository repo{home / "repo"};
  const Git git{};
};

TEST_F(GitTest, ListsChangedFilesByTheirRealNames) {
  const std::string before = git.Head(repo.path());
  // The leading space would be lost to trimming, and the Cyrillic name would come back quoted
  // without -z.
  repo.Sh("touch ' a b' 'привет.txt'");
  EXPECT_EQ(git.Dirty(repo.path()), 2u);
  EXPECT_TRUE(git.CommitAll(repo.path(), "more"));
  EXPECT_FALSE(git.CommitAll(repo.path(), "nothing"));
  EXPECT_THAT(git.ChangedFiles(repo.path(), before, "HEAD"), ElementsAre(" a b", "привет.txt"));
  EXPECT_THAT(git.ChangedFiles(repo.path(), "HEAD", "HEAD"), IsEmpty());
  EXPECT_EQ(git.MergeBase(repo.path(), before, "HEAD"), before);
  EXPECT_THAT([&] { git.Head(home.path()); },
              ThrowsText("git rev-parse --verify HEAD: exit status 128 (fatal: not a git"));
}

TEST_F(GitTest, AddsAndRemovesWorktrees) {
  git.Add(repo.path(), home / "r/a", "a", "", "why");
  // Lies inside the first worktree, so Nested has to put it first and its removal has to precede
  // that of "a".
  git.Add(repo.path(), home / "r/a/sub", "sub", "", "");
  EXPECT_THAT([&] { git.Add(repo.path(), home / "b", "a", "", ""); }, ThrowsSentinel(ErrBranchExists));
  EXPECT_THAT([&] { git.Add(repo.path(), home / "b", "-f", "", ""); }, ThrowsText("invalid branch name \"-f\""));
  EXPECT_THAT([&] { git.Add(home.path(), home / "b", "b", "", ""); }, ThrowsSentinel(ErrNotRepo));

  const std::vector<Worktree> nested = git.Nested(repo.path(), home / "r", {});
  ASSERT_THAT(nested, SizeIs(2));
  EXPECT_EQ(nested[0].branch, "sub");
  EXPECT_TRUE(nested[1].locked);

  Remove(home / "r/a/sub/.git");  // git now refuses to remove it
  for (const Worktree& worktree : nested) git.Remove(repo.path(), worktree.path);
  // Only the main work tree is left, which shows that the record of the broken worktree went along
  // with its folder.
  EXPECT_THAT(git.List(repo.path()), SizeIs(1));
  EXPECT_THAT(ListDir(home / "r"), IsEmpty());
}

// git writes the record of a worktree that it adds file by file. The first `worktree add` here keeps one half written,
// as a git that comes in between finds it, until the test lets it go. Every other call is noted once it has run.
constexpr char kAddingSlowly[] = R"(git=/usr/bin/git
case " $* " in *" worktree add "*)
  if mkdir ~/held 2>/dev/null; then
    record="$(cd "$2" && $git rev-parse --path-format=absolute --git-common-dir)/worktrees/coming"
    mkdir -p "$record" && echo /nowhere/.git >"$record/gitdir" && : >"$record/commondir"
    echo 0000000000000000000000000000000000000000 >"$record/HEAD" && touch ~/ready
    until [ -e ~/go ]; do sleep 0.01; done
    rm -r "$record"
    exec $git "$@"
  fi ;;
esac
$git "$@"
status=$?
echo "$*" >>~/calls
exit $status)";

// Each case starts an Add that the script holds, then a second call that must wait. The script
// lets only the first `worktree add` create ~/held, so when the second call is an Add as well it
// runs straight through. Had a reader not waited, its git would meet the half-written record and
// fail.
TEST_F(GitTest, WhatReadsTheWorktreesWaitsForOneThatIsBeingAdded) {
  repo.Sh("git branch spare");
  home.Script("bin/git", kAddingSlowly);
  // The list case must stay first: it expects the main work tree and added1, and later cases add
  // more.
  const struct {
    const char* command;
    std::function<void()> call;
  } cases[] = {
      {"worktree list", [&] { EXPECT_EQ(git.List(repo.path()).size(), 2u); }},
      {"worktree add", [&] { git.Add(repo.path(), home / "other", "other", "", ""); }},
      {"branch -D", [&] { git.DeleteBranch(repo.path(), "spare"); }},
  };
  int added = 0;
  for (const auto& c : cases) {
    const Path worktree = home / fmt::format("added{}", ++added);
    TaskGroup adding, reading;
    adding.Go("add", [&](const Context&) { git.Add(repo.path(), worktree, BaseName(worktree), "", ""); });
    ASSERT_TRUE(Eventually([&] { return Exists(home / "ready"); })) << c.command;
    const auto calls = [&] { return TryReadFile(home / "calls").value_or(""); };
    // ~/calls grows over all cases, so only what follows this mark is searched. The Add has looked
    // up --git-common-dir before `ready` appears, so its own call lies before the mark.
    const size_t before = calls().size();
    std::optional<Error> error;
    reading.Go("read", [&](const Context&) { error = Try(c.call); });
    // Until the reader has run its git, or has looked up the repository by which it waits its turn.
    ASSERT_TRUE(Eventually([&] {
      const std::string since = calls().substr(before);
      return Contains(since, c.command) || Contains(since, "--git-common-dir");
    })) << c.command;
    home.Write("go", "");
    adding.Wait();
    reading.Wait();
    EXPECT_FALSE(error) << c.command << ": " << error->message();
    EXPECT_TRUE(Exists(worktree / ".git")) << c.command;
    // Without this the next Add would find ~/held and not stop.
    for (const char* name : {"held", "ready", "go"}) RemoveAll(home / name);
  }
  // Shows that the deletion took place after its wait.
  EXPECT_FALSE(Git().BranchExists(repo.path(), "spare"));
}

}  // namespace
}  // namespace orvane::runs
