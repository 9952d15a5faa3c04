#include "runs/git.h"

#include "base/testing/testing.h"
#include "runs/testing/repository.h"

namespace orvane::runs {
namespace {

class GitTest : public ::testing::Test {
 protected:
  const TempHome home;
  const Repository repo{home / "repo"};
  const Git git{};
};

TEST_F(GitTest, ListsChangedFilesByTheirRealNames) {
  const std::string before = git.Head(repo.path());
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
  EXPECT_THAT(git.List(repo.path()), SizeIs(1));
  EXPECT_THAT(ListDir(home / "r"), IsEmpty());
}

}  // namespace
}  // namespace orvane::runs
