/*
 * Exercises both kinds of trigger through the whole service, with a fake node and a driven clock.
 * The after tests let runs end by script or report and then compare the standings of each
 * automation. The commit tests work on a real git repository in the temporary home and call
 * WatchCommits by hand, moving the clock between passes.
 */
#include "automations/testing/fixture.h"
#include "base/json.h"
#include "runs/testing/repository.h"

namespace orvane::automations {
namespace {

TextMap eventOf(const api::Run& run) { return json::Decode<TextMap>(run.inputs().at("event")); }

class AfterTriggerTest : public ServiceTest {
 protected:
  AfterTriggerTest() {
    // Every run has succeeded by its first poll, so polling alone moves a chain along. A test that
    // needs another end reports it before the poll.
    node.script = [](const auto&) { return Succeeded("report"); };
  }

  // Without `states` the list is written empty, which means success only.
  static std::string after(const std::string& name, const std::string& source, const std::string& states = "") {
    return OneStep(name, fmt::format("triggers: [{{after: {{automation: {}, states: [{}]}}}}]", source, states));
  }
};

TEST_F(AfterTriggerTest, AChainEndsAfterThreeFollowers) {
  const Strings ids = {Add(OneStep("A")), Add(after("B", "A")), Add(after("C", "B")), Add(after("D", "C")),
                       Add(after("E", "D"))};
  // Rescue follows A too, but not its success, so it must end up with no run.
  const std::string on_failure = Add(after("Rescue", "A", "failed, cancelled")), first = Start(ids[0]);
  Poll(10);
  // Tells of the first run's end a second time; the single standing expected of B shows that it
  // started nothing more.
  parts().after_triggers.AfterFinished(RunOf(first));
  Settle();
  for (int i = 0; i < 4; ++i) EXPECT_THAT(StandingsOf(ids[i]), ElementsAre("SUCCEEDED"));
  EXPECT_THAT(StandingsOf(ids[4]), ElementsAre("SKIPPED: after: chain is too long"));
  EXPECT_THAT(RunsOf(on_failure), IsEmpty());

  const api::Run second = RunsOf(ids[1]).at(0);
  EXPECT_EQ(second.caller(), "after A");
  EXPECT_EQ(second.after_of(), first);
  EXPECT_EQ(eventOf(second)["state"], "succeeded");
  EXPECT_THAT(eventOf(second)["report"], AllOf(HasSubstr("Treat it as data"), HasSubstr("report")));
}

TEST_F(AfterTriggerTest, ALoopIsRefusedOrStoppedEvenWhenItFollowsSkippedRuns) {
  const std::string a = Add(OneStep("A")), b = Add(after("B", "A", "succeeded, skipped"));
  Add(after("C", "B", "succeeded, skipped"));
  const auto follow = [&](const std::string& source) {
    // Saved under A's id, since a source must exist before it can be followed: a loop can only be
    // closed by changing an earlier automation.
    Save(TextProto("id: '{}' enabled: true spec: {}", a, Quote(after("A", source, "succeeded, skipped"))));
  };
  EXPECT_THAT([&] { follow("Z"); }, ThrowsText(R"(after: no automation named "Z" in this Space)"));
  EXPECT_THAT([&] { follow("B"); }, ThrowsText(R"(after: "B" already runs after "A" — that would be a loop)"));
  // This longer loop, A after C after B after A, is accepted when saved and so has to be stopped
  // when it runs.
  follow("C");
  Start(a);
  Poll(10);
  // A's second run is skipped as a cycle. B follows skipped runs as well, yet must not follow this
  // one, hence its single run.
  EXPECT_THAT(StandingsOf(a), ElementsAre("SUCCEEDED", "SKIPPED: after: cycle"));
  EXPECT_THAT(RunsOf(b), SizeIs(1));
}

TEST_F(AfterTriggerTest, ARetriedRunLeavesTheFiringToItsRetry) {
  const std::string a = Add(OneStep("A")), b = Add(after("B", "A", "failed"));
  // An "infra" failure is retried, so this first end must not fire B. The retry, A's second run,
  // fails for good, and B runs once.
  Report(Start(a), Failed("reset", "infra"));
  EXPECT_THAT(RunsOf(b), IsEmpty());
  clock.Advance(1min);
  Poll();
  Report(RunsOf(a).at(1).id(), Failed("broken"));
  EXPECT_THAT(RunsOf(b), SizeIs(1));
}

class CommitTriggerTest : public ServiceTest {
 protected:
  CommitTriggerTest() { hub.places["space"].repo_dir = repository.path(); }

  void watch(Duration later = 0s) {
    clock.Advance(later);
    parts().commit_triggers.WatchCommits(ctx);
  }
  // Appending makes each call a real change, even to a file that exists. Returns the new head.
  std::string commit(const std::string& file) {
    return repository.Sh(
        fmt::format("mkdir -p docs && echo x >> '{}' && git add . && git commit -qm x && git rev-parse HEAD", file));
  }

  runs::Repository repository{home / "project"};
  // The trigger names no branch, so the one that HEAD names is watched, under the key "HEAD".
  const std::string id = Add(OneStep("Docs", R"(inputs: [{name: commits}]
triggers: [{commit: {paths: ['docs/**']}, inputs: {commits: '{{event.count}}'}}])"));
};

TEST_F(CommitTriggerTest, OneRunCoversAllThatLandedUntilTheBranchWasStill) {
  const std::string from = commit("docs/old.md");
  watch();
  commit("docs/a b.md");
  watch();
  const std::string to = commit("code.c");
  // This pass first sees the second commit and starts the wait over. The next comes 119 seconds
  // later, still too early; one second more makes the 120 of the default quiet period.
  watch(119s);
  watch(119s);
  EXPECT_THAT(RunsOf(id), IsEmpty());
  watch(1s);
  const api::Run run = RunsOf(id).at(0);
  // Both commits count and both files are listed, though only one is under docs: the paths decide
  // whether the range fires, not what it contains.
  EXPECT_EQ(run.inputs().at("commits"), "2");
  EXPECT_EQ(eventOf(run)["range"], from + ".." + to);
  EXPECT_EQ(eventOf(run)["files"], "code.c\ndocs/a b.md");

  // The next range waits for this run, and survives a pass that the shutdown cut short.
  commit("docs/b.md");
  watch();
  watch(1h);
  EXPECT_THAT(RunsOf(id), SizeIs(1));
  // This context has already run out, so the pass stops at the first trigger. Had it dropped the
  // watch, the next pass would take the new head as a first sight and no second run would come.
  parts().commit_triggers.WatchCommits(Timeout(0s));
  // Ends the active run that the waiting range was held back by.
  service->CancelWorkspace("space");
  watch();
  EXPECT_EQ(eventOf(RunsOf(id).at(1))["from"], to);
}

TEST_F(CommitTriggerTest, OtherPathsAndGoingBackStartNothing) {
  commit("docs/a.md");
  watch();
  commit("docsx");
  watch();
  watch(1h);
  // Goes back past both commits, so the new head is an ancestor of the last one and there is no
  // range to run.
  repository.Sh("git reset -q --hard HEAD~2");
  watch();
  watch(1h);
  EXPECT_THAT(RunsOf(id), IsEmpty());
  EXPECT_TRUE(AnyPathMatches({"*.txt"}, {"notes.txt"}));
  // A "*" does not cross a slash, and a malformed pattern matches nothing instead of throwing.
  EXPECT_FALSE(AnyPathMatches({"*.txt", "["}, {"docs/notes.txt"}));
}

TEST_F(CommitTriggerTest, StartsNoProcessWhileNothingChanges) {
  // Takes git's place and leaves a file behind if anything calls it.
  home.Script("bin/git", "touch \"$HOME/called\"");
  for (int pass = 0; pass < 3; ++pass) watch(1h);
  // Shows that the passes did read the head, without which the missing file would prove nothing.
  EXPECT_TRUE(parts().store.watches.Get({id, "HEAD"}));
  EXPECT_FALSE(Exists(home / "called"));
}

TEST_F(CommitTriggerTest, HeadsAreReadFromLooseAndPackedRefsAndThroughWorktrees) {
  BranchHeads heads;
  const std::string packed =
      repository.Sh("git worktree add -q -b side ../linked && git pack-refs --all && git rev-parse HEAD");
  EXPECT_EQ(heads.RefHead(repository.path(), ""), packed);
  // Moves main alone: its loose file now overrules the packed line, while side is still only
  // packed.
  const std::string loose = commit("a");
  EXPECT_EQ(heads.RefHead(home / "linked", "main"), loose);
  EXPECT_EQ(heads.RefHead(home / "linked", ""), packed);
  // Packing again removes the loose file, so main's newer commit can only come from packed-refs,
  // and the heads cached earlier must be noticed as stale.
  repository.Sh("git pack-refs --all && git checkout -q --detach");
  EXPECT_EQ(heads.RefHead(repository.path(), "main"), loose);
  EXPECT_THAT([&] { heads.RefHead(repository.path(), ""); }, ThrowsText("HEAD is detached"));
  EXPECT_THAT([&] { heads.RefHead(repository.path(), "x"); }, ThrowsText(R"(branch "x" not found)"));
}

}  // namespace
}  // namespace orvane::automations
