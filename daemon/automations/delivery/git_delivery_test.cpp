#include "automations/delivery/deliverer.h"
#include "base/testing/testing.h"
#include "runs/testing/repository.h"

namespace orvane::automations {
namespace {

class GitDeliveryTest : public ::testing::Test {
 protected:
  GitDeliveryTest() {
    project.Sh("git branch work && git init -q --bare ../origin && git remote add origin ../origin");
  }

  // The address, or else the note.
  std::string deliver(const std::string& gh_script, Duration timeout = kPatience) {
    const auto look = [&](std::string_view name) -> std::optional<Path> {
      if (name == "git") return LookPath(name);
      return gh_script.empty() ? std::nullopt : std::optional(home.Script("tools/gh", gh_script));
    };
    const Delivered delivered = GitDelivery(look, timeout).Deliver({}, request);
    return delivered.pr_url + delivered.note;
  }

  TempHome home;
  runs::Repository project{home / "project"};
  DeliverRequest request{.repo_dir = project.path(), .branch = "work", .title = "Title", .body = "Body; $(x)"};
};

TEST_F(GitDeliveryTest, PushesAndSaysHowFarThePullRequestGot) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "branch pushed, PR not opened: gh not installed"},
      {R"([ $2 = list ] && echo '[{"url":"https://x/1"}]')", "https://x/1"},
      {R"([ $2 = create ] && [ "$8" = 'Body; $(x)' ] && printf 'Creating\n https://x/2 \n')", "https://x/2"},
      {"echo '[]'", "branch pushed, PR URL not reported by gh"},
      {"printf 'first\\nnot signed in\\n\\n' >&2; exit 1", "branch pushed, PR not opened: not signed in"},
      {"exit 3", "branch pushed, PR not opened: exit status 3"},
  };
  for (const auto& [script, result] : cases) EXPECT_EQ(deliver(script), result);
  EXPECT_EQ(project.Sh("git -C ../origin rev-parse work"), project.Sh("git rev-parse work"));
}

TEST_F(GitDeliveryTest, FetchesAServersBranchFirst) {
  project.Sh("git clone -q . ../server && git -C ../server branch remote-work");
  request.branch = "remote-work";
  request.fetch_from = home / "nowhere";
  EXPECT_THAT(deliver(""), StartsWith("committed, not fetched to this Mac: "));
  request.fetch_from = home / "server";
  EXPECT_THAT(deliver(""), StartsWith("branch pushed"));
}

TEST_F(GitDeliveryTest, SaysWhyNothingWasPushed) {
  request.fetch_from = "origin";
  EXPECT_THAT(deliver("", 1ns), EndsWith("git: timed out after 1ns"));
  request.fetch_from = "";
  project.Sh("git remote remove origin");
  EXPECT_EQ(deliver(""), "committed, not pushed: no remote origin");
  request.repo_dir = "";
  EXPECT_EQ(deliver(""), "committed, not pushed: no project folder on this Mac");
}

}  // namespace
}  // namespace orvane::automations
