#include <sys/wait.h>

#include "automations/testing/messages.h"
#include "base/collections.h"
#include "base/regex.h"
#include "base/sqlite.h"
#include "cut_network.h"
#include "flow/validate.h"
#include "korvel/v0/automation.rpc.h"
#include "runs/testing/repository.h"
#include "standins/agent.h"
#include "test_daemon.h"

namespace orvane {
namespace {

using automations::Standing;
using automations::StepStandings;
using automations::TextMap;
using automations::TextProto;
using ::testing::Contains;

// The engine takes a step every five seconds.
bool inTime(const std::function<bool()>& condition) { return PollUntil(Timeout(150s), 50ms, condition); }

// A node's project that pushes to an origin of its own, with a `gh` there that opens pull request `pull` and an agent
// that mends what it is asked to.
struct FarProject {
  FarProject(TestDaemon& node, int pull, const std::string& mend = " sh echo mended >fix\n say From afar.")
      : agent(node.home().path(), "on Mend\n" + mend), repository(node.home() / "project") {
    repository.Sh("git init -q --bare ../origin && git remote add origin ../origin");
    node.home().Script("bin/gh", fmt::format("echo https://code.test/pull/{}", pull));
  }

  const StandinAgent agent;
  const runs::Repository repository;
};

class Automations : public ::testing::Test {
 protected:
  Automations() {
    repository_.Sh("git init -q --bare ../origin && git remote add origin ../origin");
    hub_.home().Script("bin/gh", R"([ $2 = create ] && echo "$6" >>~/pull-requests && echo https://code.test/pull/1)");
  }

  auto client() { return hub_.Client<rpc::AutomationServiceClient>(); }

  std::string add(const std::string& spec, const std::string& space = "") {
    const TextProto request("automation {{workspace_id: '{}' enabled: true spec: {}}}", FirstNonEmpty({space, space_}),
                            Quote(spec));
    return client().SaveAutomation(Patiently(), request).automation().id();
  }
  std::string start(const std::string& id) {
    return client().RunAutomation(Patiently(), TextProto("id: '{}'", id)).run().id();
  }
  // A look at a run walks it again, which may take long: see NestedConcurrentLoopsPlanNoMoreThanTheHubCanStart.
  api::Run run(const std::string& id) {
    return client().GetRun(Timeout(kCallPatience), TextProto("id: '{}'", id)).run();
  }
  auto runsOf(const std::string& id) {
    return client().ListRuns(Patiently(), TextProto("automation_id: '{}'", id)).runs();
  }

  api::Run ended(const std::string& id) {
    EXPECT_TRUE(inTime([&] { return automations::IsFinal(run(id).state()); })) << hub_.log();
    return run(id);
  }
  std::string spaceOn(const TestDaemon& node) {
    hub_.options().args = {"--node", "far=" + node.url()};
    crash();
    return hub_.CreateSpace("remote", {}, "far");
  }
  void crash() {
    hub_.Stop(SIGKILL);
    hub_.Start();
  }
  // Starts automation `id` and kills the hub while the node makes the run's worktree, where its `git` waits with a
  // ~/held, so that the node's answer is lost; the hub, back, has found no record of the run there yet.
  void startAndCrashBeforeTheAnswer(const TestDaemon& node, const std::string& id) {
    TaskGroup starting;
    starting.Go("start", [&](const Context&) { Try([&] { start(id); }); });
    ASSERT_TRUE(Eventually([&] { return Exists(node.home() / "held"); }));
    crash();
    starting.Stop();
    ASSERT_TRUE(inTime([&] { return hub_.log().find("узел его не записал") != std::string::npos; })) << hub_.log();
  }

  TempHome home_;  // for the git that the test itself runs
  TestDaemon hub_;
  const StandinAgent agent_{hub_.home().path()};
  const runs::Repository repository_{hub_.home() / "project"};
  const std::string space_ = hub_.CreateSpace("project", repository_.path());
};

constexpr char kMend[] = R"(
name: Mend
mode: changes_code
roles: {main: {agent: claude}}
graph: {steps: {main: {agent: {role: main, prompt: Mend it}}}})";

TEST_F(Automations, ARunOutlivesACrashAndAnUpgradeAndIsDeliveredOnce) {
  agent_.SetScript("on Mend\n wait go\n sh echo mended >fix\n say All better.");
  const std::string id = add(kMend), run_id = start(id);
  ASSERT_TRUE(Eventually([&] { return !agent_.Prompts().empty(); }));
  crash();
  hub_.Upgrade();
  EXPECT_EQ(Standing(run(run_id)), "RUNNING");

  hub_.home().Write("go", "");
  const api::Run done = ended(run_id);
  EXPECT_EQ(Standing(done), "SUCCEEDED");
  EXPECT_THAT(done.result_text(), EndsWith("All better."));
  EXPECT_EQ(done.pr_url(), "https://code.test/pull/1");
  EXPECT_EQ(repository_.Sh("git -C ../origin show " + done.branch() + ":fix"), "mended");
  EXPECT_THAT(Split(Trimmed(ReadFile(hub_.home() / "pull-requests")), "\n"), SizeIs(1));
  EXPECT_THAT(agent_.Calls(), SizeIs(1));
  EXPECT_THAT(runsOf(id), SizeIs(1));
}

// The first `git worktree add` waits until the test lets it go, and then fails: it holds a start that the hub has
// marked as sent on the node, before the node has recorded it, for a kill to come at that moment.
constexpr char kHeldWorktree[] = R"(case " $* " in *" worktree add "*)
  if mkdir ~/held 2>/dev/null; then
    until [ -e ~/go ]; do sleep 0.01; done
    exit 1
  fi ;;
esac
PATH=/usr/bin:/bin exec git "$@")";

constexpr char kParallel[] = R"(
name: Parallel
mode: changes_code
roles: {main: {agent: claude}}
graph:
  steps:
    both:
      parallel:
        branches:
          one: {steps: {mend: {agent: {role: main, prompt: Mend it}}}}
          two: {steps: {write: {shell: {run: echo two >two}}}})";

constexpr char kTwoSteps[] = R"(
name: Two steps
mode: changes_code
roles: {main: {agent: claude}}
graph:
  steps:
    first: {shell: {run: 'echo first >>~/steps'}, next: main}
    main: {agent: {role: main, prompt: Mend it}})";

TEST_F(Automations, StartOnceWhatAKillCutOffBeforeTheNodeRecordedIt) {
  agent_.SetScript("on Mend\n sh echo mended >fix\n say All better.");
  hub_.home().Script("bin/git", kHeldWorktree);
  const Path held = hub_.home() / "held", go = hub_.home() / "go";
  for (const char* spec : {kMend, kTwoSteps}) {
    SCOPED_TRACE(spec);
    RemoveAll(held);
    RemoveAll(go);
    const size_t calls = agent_.Calls().size();
    const std::string id = add(spec);
    TaskGroup starting;  // a single run's start answers once the node has it
    starting.Go("start", [&](const Context&) { Try([&] { start(id); }); });
    ASSERT_TRUE(Eventually([&] { return Exists(held); }));
    crash();
    starting.Stop();
    hub_.home().Write("go", "");
    const auto runs = runsOf(id);
    ASSERT_THAT(runs, SizeIs(1));
    EXPECT_EQ(Standing(ended(runs[0].id())), "SUCCEEDED");
    EXPECT_THAT(agent_.Calls(), SizeIs(calls + 1));
  }
  EXPECT_EQ(ReadFile(hub_.home() / "steps"), "first\n");
}

// A node sweeps what is a week old, the record of a start with it, so a start that it never answered for and no longer
// knows may be one that it ran: a hub that comes back after that long (a machine asleep does not count against a run's
// time) holds it lost, and starts nothing again.
TEST_F(Automations, HoldLostWhatTheNodeMayHaveSweptSince) {
  agent_.SetScript("on Mend\n sh echo mended >fix\n say All better.");
  hub_.home().Script("bin/git", kHeldWorktree);
  const Path held = hub_.home() / "held", go = hub_.home() / "go";
  constexpr int64_t kEightDaysMs = 8 * 24 * 3600 * 1000LL;
  for (const auto& [spec, marked] : {std::pair{kMend, "runs"}, {kTwoSteps, "run_steps"}}) {
    SCOPED_TRACE(spec);
    RemoveAll(held);
    RemoveAll(go);
    const size_t calls = agent_.Calls().size();
    const std::string id = add(spec);
    TaskGroup starting;
    starting.Go("start", [&](const Context&) { Try([&] { start(id); }); });
    ASSERT_TRUE(Eventually([&] { return Exists(held); }));
    hub_.Stop(SIGKILL);
    starting.Stop();
    sqlite::Database(hub_.data_dir() / "automations.sqlite")
        .Exec(fmt::format("UPDATE {} SET started_at_ms = started_at_ms - ? WHERE state = 2", marked), kEightDaysMs);
    hub_.Start();
    hub_.home().Write("go", "");
    const auto runs = runsOf(id);
    ASSERT_THAT(runs, SizeIs(1));
    EXPECT_THAT(Standing(ended(runs[0].id())), AllOf(StartsWith("FAILED"), HasSubstr("lost")));
    EXPECT_THAT(agent_.Calls(), SizeIs(calls));
  }
  EXPECT_FALSE(Exists(hub_.home() / "steps"));
}

// A kill that takes the node's own `git worktree add` with it (a crash of the machine, or of the service with its
// children) leaves what git had done by then: the branch of the run, made first, or a checkout cut short. The first
// `git worktree add` leaves that, and then waits for the test to let it go, and fails.
constexpr char kAfterBranch[] = R"(for arg; do [ "$prev" = -b ] && branch=$arg; prev=$arg; done
git -C "$2" branch "$branch" "$prev")";
constexpr char kAfterWorkOnTheBranch[] = R"(for arg; do [ "$prev" = -b ] && branch=$arg; prev=$arg; done
git -C "$2" branch "$branch" "$prev" &&
git -C "$2" -c user.name=someone -c user.email=someone@code.test commit-tree -p "$prev" -m "own work" "$prev^{tree}" |
  xargs git -C "$2" update-ref "refs/heads/$branch")";
constexpr char kAfterCheckout[] = R"(git "$@" && for arg; do tree=$prev; prev=$arg; done && rm "$tree/README")";
constexpr char kAfterTheWholeWorktree[] = R"(git "$@")";
// The git command that is held is the one in ~/cut-when ("worktree add" when there is none), on a path that holds
// ~/cut-at.
constexpr char kHeldCutShort[] =
    R"(case " $* " in *" `cat ~/cut-when 2>/dev/null || echo worktree add`"*"`cat ~/cut-at`"*)
  if mkdir ~/first 2>/dev/null; then
    PATH=/usr/bin:/bin sh ~/cut-short "$@" || exit 1
    touch ~/held
    until [ -e ~/go ]; do sleep 0.01; done
    exit 1
  fi ;;
esac
PATH=/usr/bin:/bin exec git "$@")";

TEST_F(Automations, StartOnceWhatAKillCutOffInTheMiddleOfItsWorktree) {
  agent_.SetScript("on Mend\n sh echo mended >fix\n say All better.");
  hub_.home().Script("bin/git", kHeldCutShort);
  int case_number = 0;
  // A branch that has commits of its own by then is somebody's work, which is kept, and the start fails.
  struct Case {
    const char* spec;
    const char* cut_short;
    bool keeps_work = false;
    const char* at = "";  // in the path of the worktree that is cut short
  };
  for (const auto& [spec, cut_short, keeps_work, at] :
       {Case{kMend, kAfterBranch}, Case{kMend, kAfterCheckout}, Case{kMend, kAfterTheWholeWorktree},
        Case{kTwoSteps, kAfterCheckout}, Case{kParallel, kAfterCheckout, false, "/wt-"},
        Case{kMend, kAfterWorkOnTheBranch, true}}) {
    SCOPED_TRACE(cut_short);
    for (const char* mark : {"first", "held", "go"}) RemoveAll(hub_.home() / mark);
    hub_.home().Write("cut-short", cut_short);
    hub_.home().Write("cut-at", at);
    const std::string id = add(fmt::format("{}\ndescription: case {}", spec, ++case_number));
    const size_t calls = agent_.Calls().size();
    TaskGroup starting;
    starting.Go("start", [&](const Context&) { Try([&] { start(id); }); });
    ASSERT_TRUE(Eventually([&] { return Exists(hub_.home() / "held"); }));
    crash();
    starting.Stop();
    hub_.home().Write("go", "");
    const auto runs = runsOf(id);
    ASSERT_THAT(runs, SizeIs(1));
    const api::Run done = ended(runs[0].id());
    if (keeps_work) {
      EXPECT_THAT(Standing(done), AllOf(StartsWith("FAILED"), HasSubstr("has commits of its own")));
      EXPECT_THAT(agent_.Calls(), SizeIs(calls));
      EXPECT_THAT(repository_.Sh("git log --branches --format=%s"), HasSubstr("own work"));
      continue;
    }
    EXPECT_EQ(Standing(done), "SUCCEEDED");
    EXPECT_THAT(agent_.Calls(), SizeIs(calls + 1));
    if (Standing(done) == "SUCCEEDED") {
      EXPECT_EQ(repository_.Sh("git -C ../origin show " + done.branch() + ":README"), "hello");
    }
  }
  EXPECT_EQ(ReadFile(hub_.home() / "steps"), "first\n");
}

// The user has a branch of the name that the run was given. A kill while the node looks whether the branch exists,
// after its note that a worktree is being made, must not let the next start take that branch for a leftover of its
// own: the start fails as "branch exists", and the user's branch stays where it was.
constexpr char kUsersBranch[] = R"(for ref; do :; done && git -C "$2" update-ref "$ref" HEAD)";

TEST_F(Automations, KeepTheUsersBranchOfTheRunsNameAfterAKillInTheStart) {
  agent_.SetScript("on Mend\n sh echo mended >fix\n say All better.");
  hub_.home().Script("bin/git", kHeldCutShort);
  hub_.home().Write("cut-when", "rev-parse --verify --quiet refs/heads/orvane/");
  hub_.home().Write("cut-short", kUsersBranch);
  hub_.home().Write("cut-at", "");
  const std::string id = add(kMend);
  TaskGroup starting;
  starting.Go("start", [&](const Context&) { Try([&] { start(id); }); });
  ASSERT_TRUE(Eventually([&] { return Exists(hub_.home() / "held"); }));
  crash();
  starting.Stop();
  const std::string users =
      repository_.Sh("git for-each-ref --format='%(refname:short) %(objectname)' refs/heads/orvane");
  hub_.home().Write("go", "");
  const auto runs = runsOf(id);
  ASSERT_THAT(runs, SizeIs(1));
  const api::Run done = ended(runs[0].id());
  EXPECT_THAT(Standing(done), AllOf(StartsWith("FAILED"), HasSubstr("branch exists")));
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  EXPECT_EQ(users, done.branch() + " " + repository_.Sh("git rev-parse HEAD"));
  EXPECT_EQ(repository_.Sh("git for-each-ref --format='%(refname:short) %(objectname)' refs/heads/orvane"), users);
}

TEST_F(Automations, SurviveARefusedDeletionOfTheDefaultSpace) {
  const TextProto root("workspace_id: 'default' name: 'default' root_dir: '{}'", repository_.path());
  hub_.workspaces().UpdateWorkspace(Patiently(), root);
  agent_.SetScript("on *\n hang");
  const std::string run_id = start(add(kMend, "default"));
  ASSERT_TRUE(Eventually([&] { return !agent_.Calls().empty(); }));
  EXPECT_THAT([&] { hub_.workspaces().DeleteWorkspace(Patiently(), TextProto("workspace_id: 'default'")); },
              ThrowsCode(Code::kFailedPrecondition));
  EXPECT_EQ(Standing(run(run_id)), "RUNNING");
}

TEST_F(Automations, AreAnnouncedAndGoWithTheirSpace) {
  EXPECT_THAT(hub_.Handshake().capabilities(), AllOf(Contains("automations"), Contains("automations.events")));
  rpc::Recorded<api::Event> events;
  TaskGroup subscriber;
  subscriber.Go("subscribe", [&](const Context& ctx) { Try([&] { hub_.events().Subscribe(ctx, {}, events); }); });

  agent_.SetScript("on *\n hang");
  const std::string run_id = start(add(kMend));
  ASSERT_TRUE(Eventually([&] { return !agent_.Calls().empty(); }));
  hub_.workspaces().DeleteWorkspace(Patiently(), TextProto("workspace_id: '{}'", space_));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(agent_.Calls()[0].pid); }));
  EXPECT_TRUE(Eventually([&] {
    const auto seen = events.messages();
    return !seen.empty() && Standing(seen.back().automation_run().run()) == "CANCELLED: cancelled";
  }));
  EXPECT_THAT([&] { run(run_id); }, ThrowsCode(Code::kNotFound));
}

TEST_F(Automations, AreOffWhenTheirStoreIsDamaged) {
  hub_.Stop();
  WriteFile(hub_.data_dir() / "automations.sqlite", std::string(4096, 'x'));
  hub_.Start();
  EXPECT_THAT([&] { runsOf("x"); }, ThrowsCode(Code::kUnimplemented, "automations are off on this hub"));
  EXPECT_THAT(hub_.Handshake().capabilities(), Not(Contains("automations")));
}

TEST_F(Automations, RunOnTheNodeOfTheirSpace) {
  TestDaemon node({.args = {"--role", "node"}});
  const StandinAgent far_agent(node.home().path(), "on *\n say From afar.");
  const std::string id = add(ReplaceAll(kMend, "changes_code", "read_only"), spaceOn(node));
  const api::Run done = ended(start(id));
  EXPECT_EQ(done.result_text(), "From afar.");
  EXPECT_EQ(done.node_id(), "far");
  node.Stop();
  EXPECT_EQ(Standing(run(start(id))), "SKIPPED: node unavailable");
}

// On a node known to be down, a one-step run is skipped, and a scenario's step fails and its run with it, whether a
// client started the run or its schedule did.
TEST_F(Automations, RunOnANodeKnownToBeDownAreSkippedOrFailByTheirKind) {
  TestDaemon node({.args = {"--role", "node"}});
  const std::string space = spaceOn(node);
  const TextProto every_hour(
      "automation {{workspace_id: '{}' enabled: true name: 'Mend' agent: 'claude' prompt: 'Mend it' "
      "schedule {{kind: SCHEDULE_KIND_INTERVAL every_hours: 1}}}}",
      space);
  const std::string one_step = client().SaveAutomation(Patiently(), every_hour).automation().id();
  const std::string scenario = add(
      "name: Shell\ntriggers: [{cron: {expr: '*/5 * * * *'}}]\ngraph: {steps: {s: {shell: {run: 'echo ran >>~/ran'}}}}",
      space);
  node.Stop();
  ASSERT_TRUE(Eventually([&] {
    Try([&] { hub_.sessions().ListSessions(Patiently(), {}); });
    return orvane::Contains(hub_.log(), "запросы к нему отклоняются до пробы node=far");
  }));

  // A fire that came while a run of its automation was still going is skipped for that.
  const auto of = [](const api::Run& run, bool timed) {
    const bool by_time = run.trigger() == api::RUN_TRIGGER_SCHEDULE || run.trigger() == api::RUN_TRIGGER_CATCHUP;
    return by_time == timed && !Standing(run).ends_with("already running");
  };
  const auto standings = [&](const std::string& id, bool timed) {
    Strings seen;
    for (const api::Run& run : runsOf(id)) {
      if (!of(run, timed)) continue;
      seen.push_back(Standing(run));
      for (const std::string& step : StepStandings(this->run(run.id()))) seen.push_back(step);
    }
    return seen;
  };
  const auto ended_all = [&](bool timed) {
    return std::ranges::all_of(Strings{one_step, scenario}, [&](const std::string& id) {
      const auto runs = runsOf(id);
      return std::ranges::any_of(
          runs, [&](const api::Run& run) { return of(run, timed) && automations::IsFinal(run.state()); });
    });
  };
  start(one_step);
  start(scenario);
  ASSERT_TRUE(inTime([&] { return ended_all(false); })) << hub_.log();

  // Saved long enough ago for a due time to have passed, and to be caught up at the start.
  hub_.Stop();
  sqlite::Database(hub_.data_dir() / "automations.sqlite")
      .Exec("UPDATE automations SET created_at_ms = created_at_ms - 5400000");
  hub_.Start();
  ASSERT_TRUE(inTime([&] { return ended_all(true); })) << hub_.log();
  EXPECT_THAT(standings(one_step, false), ElementsAre("SKIPPED: node unavailable"));
  EXPECT_THAT(standings(scenario, false), ElementsAre("FAILED: s: node unavailable", "s FAILED: node unavailable"));
  // The hub may not know yet that its node is down: a start that its node refuses is skipped, or fails the step.
  EXPECT_THAT(standings(one_step, true), ElementsAre("SKIPPED: node unavailable"));
  EXPECT_THAT(standings(scenario, true), ElementsAre(StartsWith("FAILED: s: "), StartsWith("s FAILED: ")));
  EXPECT_FALSE(Exists(node.home() / "ran"));
}

// A network failure, which a lasting rate limit is too, is tried as often as the spec's one step says, by default three
// times; a step that asks for one attempt gets one, and no run after it.
TEST_F(Automations, ARunIsRetriedAsItsStepSays) {
  const auto spec = [](const std::string& name, const std::string& retry) {
    return fmt::format(R"(
name: {}
roles: {{main: {{agent: claude}}}}
graph: {{steps: {{main: {{agent: {{role: main, prompt: '!fail API Error: 429 rate_limit_error'}}{}}}}}}})",
                       name, retry);
  };
  const std::string once = add(spec("Once", ", retry: {max_attempts: 1}"));
  const api::Run failed = ended(start(once));
  EXPECT_EQ(failed.error_kind(), "infra");
  EXPECT_THAT(failed.reason(), Not(HasSubstr("retry")));
  EXPECT_THAT(runsOf(once), SizeIs(1)) << "a retry is queued as its run fails, or never";

  const std::string thrice = add(spec("Thrice", ""));
  EXPECT_THAT(ended(start(thrice)).reason(), HasSubstr(", retry 2 at "));
  EXPECT_THAT(runsOf(thrice), SizeIs(2));
}

// A step of a scenario waits before it is tried again, saying after what: a refusal for the rate is retried as a
// network failure is, under its own name.
TEST_F(Automations, AStepWaitsToRetryUnderTheNameOfItsFailure) {
  const struct {
    const char* failure;
    const char* waiting;
  } cases[] = {
      {"API Error: 429 rate_limit_error", "after a rate limit"},
      {"API Error: Request rejected (429)", "after a rate limit"},
      {"connection reset by peer", "after a network error"},
  };
  std::vector<std::string> runs;
  for (const auto& c : cases) {
    runs.push_back(start(add(fmt::format(R"(
name: Waits {}
roles: {{main: {{agent: claude}}}}
graph:
  steps:
    first: {{agent: {{role: main, prompt: '!fail {}'}}, retry: {{backoff_seconds: 3600}}, next: second}}
    second: {{agent: {{role: main, prompt: '!say done'}}}})",
                                         std::strlen(c.failure), c.failure))));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(inTime([&] { return run(runs[i]).waiting().starts_with("retry in "); })) << Standing(run(runs[i]));
    EXPECT_THAT(run(runs[i]).waiting(), EndsWith(cases[i].waiting)) << cases[i].failure;
  }
}

// A step counts the tools that its agent called, however soon after them it ended.
TEST_F(Automations, AStepCountsTheToolsOfItsAgent) {
  const std::string id = add(R"(
name: Tools
roles: {main: {agent: claude}}
graph:
  steps:
    first: {agent: {role: main, prompt: "!bash echo one\n!bash echo two\n!say done"}, next: second}
    second: {agent: {role: main, prompt: "!say nothing more"}})");
  const api::Run done = ended(start(id));
  ASSERT_EQ(Standing(done), "SUCCEEDED") << done.reason();
  std::map<std::string, uint32_t> calls;
  for (const api::StepRun& step : done.steps()) calls[step.step_id()] = step.tool_calls();
  EXPECT_THAT(calls, ElementsAre(::testing::Pair("first", 2u), ::testing::Pair("second", 0u)));
}

// The node stops, as one behind a cut link does, before it takes its run's start in. The hub gives the start up when it
// finds the node unresponsive, but cannot tell whether the node took it: the run stays running until the node says
// what became of it. One that the node never recorded, whether it went on or was killed meanwhile, is started again
// under its id, and runs there once.
TEST_F(Automations, ARunWhoseStartANodeLeftUnansweredEndsAsTheNodeSays) {
  TestDaemon node({.args = {"--role", "node"}});
  const StandinAgent far_agent(node.home().path(), "on *\n say From afar.");
  const std::string id = add(ReplaceAll(kMend, "changes_code", "read_only"), spaceOn(node));
  const auto startUnanswered = [&] {
    ::kill(node.pid(), SIGSTOP);
    ::waitpid(node.pid(), nullptr, WUNTRACED);
    const size_t seen = hub_.log().size();
    const std::string run_id = start(id);
    EXPECT_TRUE(inTime([&] { return hub_.log().find("старт прогона не подтверждён", seen) != std::string::npos; }));
    EXPECT_EQ(Standing(run(run_id)), "RUNNING");
    return run_id;
  };
  const Cleanup resumed = [&] { ::kill(node.pid(), SIGCONT); };

  const std::string went_on = startUnanswered();
  ::kill(node.pid(), SIGCONT);
  EXPECT_EQ(Standing(ended(went_on)), "SUCCEEDED");
  EXPECT_EQ(run(went_on).result_text(), "From afar.");
  EXPECT_THAT(far_agent.Calls(), SizeIs(1));

  const std::string lost = startUnanswered();
  node.Stop(SIGKILL);
  node.Start();
  EXPECT_EQ(Standing(ended(lost)), "SUCCEEDED");
  EXPECT_THAT(far_agent.Calls(), SizeIs(2));
  EXPECT_TRUE(inTime([&] { return Standing(ended(start(id))) == "SUCCEEDED"; }));
  const auto runs = runsOf(id);
  EXPECT_THAT(
      far_agent.Calls(),
      SizeIs(std::ranges::count_if(runs, [](const api::Run& run) { return run.state() == api::RUN_STATE_SUCCEEDED; })))
      << "what the node ran is what the hub counts as run";
}

// Two runs start on a node that stops before it takes them in, and the hub cannot tell whether it did. While the node
// is down they hold no agent slot, so a run on the hub's own node does not wait for them; they are still followed, and
// end as the node says once it is back.
TEST_F(Automations, RunsWhoseStartANodeLeftUnansweredHoldNoSlotWhileItIsDown) {
  TestDaemon node({.args = {"--role", "node"}});
  const StandinAgent far_agent(node.home().path(), "on *\n say From afar.");
  const std::string space = spaceOn(node);
  const std::string read_only = ReplaceAll(kMend, "changes_code", "read_only");
  const std::string first = add(ReplaceAll(read_only, "Mend", "First"), space);
  const std::string second = add(ReplaceAll(read_only, "Mend", "Second"), space);
  const std::string here = add(kMend);
  client().SetAutomationSettings(Patiently(), TextProto("settings {max_agents: 2}"));
  const auto resumed = node.StandStill();
  const size_t seen = hub_.log().size();
  {
    TaskGroup starting;  // at once: each start waits for the node, and the hub skips one that it knows to be down
    for (const std::string& id : {first, second}) starting.Go("start", [&, id](const Context&) { start(id); });
    ASSERT_TRUE(starting.Wait(Patiently()));
  }
  const Strings far = {runsOf(first).at(0).id(), runsOf(second).at(0).id()};
  ASSERT_TRUE(inTime([&] {
    const std::string log = hub_.log().substr(seen);
    size_t unconfirmed = 0;
    for (size_t at = 0; (at = log.find("старт прогона не подтверждён", at)) != std::string::npos; ++at) ++unconfirmed;
    return unconfirmed == 2;
  })) << Standing(run(far[0]))
      << " " << Standing(run(far[1])) << "\n"
      << hub_.log().substr(seen);
  for (const std::string& id : far) EXPECT_EQ(Standing(run(id)), "RUNNING");

  const std::string local = start(here);
  ASSERT_TRUE(PollUntil(Timeout(30s), 50ms, [&] { return run(local).state() != api::RUN_STATE_QUEUED; }))
      << Standing(run(local));
  EXPECT_THAT(Standing(ended(local)), StartsWith("SUCCEEDED"));
  for (const std::string& id : far) EXPECT_EQ(Standing(run(id)), "RUNNING");

  ::kill(node.pid(), SIGCONT);
  for (const std::string& id : far) EXPECT_EQ(Standing(ended(id)), "SUCCEEDED");
  EXPECT_THAT(far_agent.Calls(), SizeIs(2));
}

// The same holds for an agent step of a scenario: while its node is down, a step whose start the node left unanswered
// holds no agent slot, and it ends as the node says once it is back. The node stops while it makes the run's worktree
// for the step, which its `git` holds until then, so that the start is on its way whenever the engine sends it.
TEST_F(Automations, AScenarioStepWhoseStartANodeLeftUnansweredHoldsNoSlotWhileItIsDown) {
  TestDaemon node({.args = {"--role", "node"}});
  const FarProject project(node, 5);
  node.home().Script("bin/git", R"(case " $* " in *" worktree add "*)
  if mkdir ~/held 2>/dev/null; then until [ -e ~/go ]; do sleep 0.01; done; fi ;;
esac
PATH=/usr/bin:/bin exec git "$@")");
  hub_.options().args = {"--node", "far=" + node.url()};
  crash();
  const std::string far = add(R"(
name: Far
mode: changes_code
roles: {main: {agent: claude}}
graph: {steps: {ask: {agent: {role: main, prompt: Mend it}, next: say}, say: {shell: {run: echo said}}}})",
                              hub_.CreateSpace("remote", project.repository.path(), "far"));
  const std::string here = add(kMend);
  client().SetAutomationSettings(Patiently(), TextProto("settings {max_agents: 1}"));
  const std::string far_run = start(far);
  ASSERT_TRUE(inTime([&] { return Exists(node.home() / "held"); })) << hub_.log();
  {
    const size_t seen = hub_.log().size();
    const auto resumed = node.StandStill();
    ASSERT_TRUE(inTime([&] { return hub_.log().find("старт шага не подтверждён", seen) != std::string::npos; }))
        << Standing(run(far_run)) << "\n"
        << hub_.log().substr(seen);
    EXPECT_EQ(Standing(run(far_run)), "RUNNING");

    const std::string local = start(here);
    ASSERT_TRUE(PollUntil(Timeout(30s), 50ms, [&] { return run(local).state() != api::RUN_STATE_QUEUED; }))
        << Standing(run(local));
    EXPECT_THAT(Standing(ended(local)), StartsWith("SUCCEEDED"));
    EXPECT_EQ(Standing(run(far_run)), "RUNNING");
  }

  node.home().Write("go", "");
  const api::Run done = ended(far_run);
  EXPECT_EQ(Standing(done), "SUCCEEDED") << node.log();
  EXPECT_THAT(StepStandings(done), ElementsAre("ask SUCCEEDED", "say SUCCEEDED"));
  EXPECT_THAT(project.agent.Calls(), SizeIs(1));
}

// The hub is killed while the node makes a run's worktree; back, it finds no record there yet and starts the run again,
// which the node answers as one that it has already, with no log path. The run is under way there, so it holds its
// agent slot while the node is down, as any run that the node took in does.
TEST_F(Automations, ARunWhoseStartTheNodeAnsweredHoldsItsSlotWhileTheNodeIsDown) {
  TestDaemon node({.args = {"--role", "node"}});
  const FarProject far(node, 4, " wait finish\n sh echo mended >fix\n say From afar.");
  // The first `git worktree add` waits for ~/go; the count of a run's commits, which the node's answer to a question
  // about the run holds, waits while there is a ~/quiet, so that the hub learns nothing of the run but from its start.
  node.home().Script("bin/git", R"(case " $* " in
  *" worktree add "*) if mkdir ~/held 2>/dev/null; then until [ -e ~/go ]; do sleep 0.01; done; fi ;;
  *" rev-list "*) if [ -e ~/quiet ]; then touch ~/asked; while [ -e ~/quiet ]; do sleep 0.01; done; fi ;;
esac
PATH=/usr/bin:/bin exec git "$@")");
  hub_.options().args = {"--node", "far=" + node.url()};
  crash();
  const std::string id = add(kMend, hub_.CreateSpace("remote", far.repository.path(), "far"));
  const std::string here = add(ReplaceAll(kMend, "Mend", "Here"));
  client().SetAutomationSettings(Patiently(), TextProto("settings {max_agents: 1}"));
  ASSERT_NO_FATAL_FAILURE(startAndCrashBeforeTheAnswer(node, id));
  node.home().Write("quiet", "");
  node.home().Write("go", "");
  // The hub asks about a run only once its start has been answered.
  ASSERT_TRUE(inTime([&] { return Exists(node.home() / "asked"); })) << hub_.log();
  const auto runs = runsOf(id);
  ASSERT_THAT(runs, SizeIs(1));
  const std::string far_run = runs[0].id();
  ASSERT_EQ(Standing(run(far_run)), "RUNNING");

  const size_t seen = hub_.log().size();
  const auto resumed = node.StandStill();
  ASSERT_TRUE(inTime([&] { return hub_.log().find("узел не отвечает", seen) != std::string::npos; }));
  const std::string local = start(here);
  ASSERT_TRUE(PollUntil(Timeout(30s), 50ms, [&] {
    const api::Run now = run(local);
    return now.state() != api::RUN_STATE_QUEUED || now.waiting().starts_with("agent slots");
  })) << Standing(run(local));
  EXPECT_EQ(Standing(run(local)), "QUEUED: agent slots 1/1");
  EXPECT_THAT(agent_.Calls(), IsEmpty());

  ::kill(node.pid(), SIGCONT);
  RemoveAll(node.home() / "quiet");
  node.home().Write("finish", "");
  EXPECT_EQ(Standing(ended(far_run)), "SUCCEEDED") << node.log();
  EXPECT_THAT(Standing(ended(local)), StartsWith("SUCCEEDED"));
  EXPECT_THAT(far.agent.Calls(), SizeIs(1));
  EXPECT_THAT(agent_.Calls(), SizeIs(1));
}

// The link to the node goes while the node carries out the start of a run, or of a scenario's step, so that its answer
// is lost. The node goes on, and the hub, which gave the start up, follows it once the link is back: it is neither
// skipped nor failed, nor started again, and its work is done there once.
TEST_F(Automations, AStartALinkCutOffEndsAsItRanOnTheNode) {
  if (const auto why = CutNetwork::Unavailable()) FAIL() << "no link to cut: " << *why;
  constexpr std::string_view kSteps = R"(
name: Steps
mode: changes_code
roles: {main: {agent: claude}}
graph: {steps: {say: {shell: {run: echo said >>~/said}, next: main}, main: {agent: {role: main, prompt: Mend it}}}})";
  for (const std::string_view spec : {std::string_view(kMend), kSteps}) {
    SCOPED_TRACE(spec);
    CutNetwork network;
    TestDaemon node({.args = {"--role", "node"}});
    const FarProject far(node, 3);
    node.home().Script("bin/git", R"(case " $* " in *" worktree add "*)
  touch ~/held
  until [ -e ~/go ]; do sleep 0.01; done ;;
esac
PATH=/usr/bin:/bin exec git "$@")");
    hub_.options().args = {"--node", "far=" + node.url()};
    crash();  // into the network of the test
    const std::string id = add(std::string(spec), hub_.CreateSpace("remote", far.repository.path(), "far"));
    TaskGroup starting;
    starting.Go("start", [&](const Context&) { Try([&] { start(id); }); });
    ASSERT_TRUE(inTime([&] { return Exists(node.home() / "held"); }));
    const size_t seen = hub_.log().size();
    network.Cut(CutNetwork::PortOf(node.url()));
    ASSERT_TRUE(starting.Wait(Patiently()));
    const auto runs = runsOf(id);
    ASSERT_THAT(runs, SizeIs(1));
    ASSERT_TRUE(inTime([&] {
      if (hub_.log().find("не подтверждён узлом", seen) != std::string::npos) return true;
      const api::Run now = run(runs[0].id());
      const auto ended = [](const api::StepRun& step) { return step.state() != api::RUN_STATE_RUNNING; };
      return automations::IsFinal(now.state()) || std::ranges::any_of(now.steps(), ended);
    }));
    node.home().Write("go", "");
    EXPECT_EQ(Standing(run(runs[0].id())), "RUNNING");

    network.Heal();
    const api::Run done = ended(runs[0].id());
    EXPECT_EQ(Standing(done), "SUCCEEDED") << node.log();
    EXPECT_THAT(far.agent.Calls(), SizeIs(1));
    EXPECT_EQ(TryReadFile(node.home() / "said"), spec == kSteps ? std::optional<std::string>("said\n") : std::nullopt);
    if (spec == kMend) {
      EXPECT_EQ(done.result_text(), "From afar.");
    }
    hub_.Stop(SIGKILL);  // before its network goes
  }
}

// The hub is killed while a remote node makes the run's worktree, so the node's answer is lost. The hub, back, finds
// no record there yet and starts the run again under its id, which the node carries out once.
TEST_F(Automations, RunOnceOnARemoteNodeWhoseAnswerAKillCutOff) {
  TestDaemon node({.args = {"--role", "node"}});
  const FarProject far(node, 2);
  node.home().Script("bin/git", R"(case " $* " in *" worktree add "*)
  if mkdir ~/held 2>/dev/null; then
    until [ -e ~/go ]; do sleep 0.01; done
  fi ;;
esac
PATH=/usr/bin:/bin exec git "$@")");
  hub_.options().args = {"--node", "far=" + node.url()};
  crash();
  const std::string id = add(kMend, hub_.CreateSpace("remote", far.repository.path(), "far"));
  ASSERT_NO_FATAL_FAILURE(startAndCrashBeforeTheAnswer(node, id));
  node.home().Write("go", "");
  const auto runs = runsOf(id);
  ASSERT_THAT(runs, SizeIs(1));
  const api::Run done = ended(runs[0].id());
  EXPECT_EQ(Standing(done), "SUCCEEDED") << node.log();
  EXPECT_THAT(far.agent.Calls(), SizeIs(1));
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

// A kill after the node has recorded a step and before its runner has begun leaves a step whose command never ran: it
// runs once the daemon is back, and the run goes on. The step's runner log, a fifo that nobody reads, holds its start
// at that moment.
TEST_F(Automations, AStepWhoseRunnerAKillCutOffBeforeItBeganRunsOnce) {
  const std::string run_id = start(add(R"(
name: Held
graph:
  steps:
    first: {shell: {run: 'echo first >>~/steps'}, next: last}
    last: {shell: {run: 'echo last >>~/steps'}})"));
  const Path step_dir = hub_.data_dir() / "runs" / (run_id + ".2");
  MakeDirs(step_dir);
  ASSERT_EQ(::mkfifo((step_dir / "run.log").c_str(), 0600), 0);
  ASSERT_TRUE(inTime([&] { return Exists(step_dir / "run.json"); }));
  hub_.Stop(SIGKILL);
  RemoveAll(step_dir / "run.log");
  hub_.Start();
  const api::Run done = ended(run_id);
  EXPECT_EQ(Standing(done), "SUCCEEDED");
  EXPECT_EQ(ReadFile(hub_.home() / "steps"), "first\nlast\n");
}

TEST_F(Automations, ALoopWithASwitchRunsEachStepOnceThroughCrashes) {
  const std::string run_id = start(add(R"(
name: Sort
inputs: [{name: items, default_value: '["a", "b; c", "a"]'}]
graph:
  steps:
    each:
      loop:
        iteration: {source_variable: items, item_variable: item}
        body:
          steps:
            which:
              switch:
                cases: [{when: [{conditions: [{variable: item, operator: equals, value: a}]}], next_step: known}]
                default_step: other
            known: {shell: {run: echo known >>~/steps}}
            other: {shell: {run: 'echo {{item}} >>~/steps'}})"));
  for (const size_t lines : {1, 2}) {
    ASSERT_TRUE(inTime(
        [&] { return size_t(std::ranges::count(TryReadFile(hub_.home() / "steps").value_or(""), '\n')) >= lines; }));
    crash();
  }
  const api::Run done = ended(run_id);
  EXPECT_THAT(StepStandings(done),
              ElementsAre("each[0]/known SUCCEEDED", "each[1]/other SUCCEEDED", "each[2]/known SUCCEEDED"));
  EXPECT_EQ(ReadFile(hub_.home() / "steps"), "known\nb; c\nknown\n");
  EXPECT_THAT(done.controls(), Not(IsEmpty()));
}

// A finished run's folder goes, and with it its logs: the run and its steps name none, and keep their tails.
TEST_F(Automations, AFinishedRunNamesNoLogThatIsGone) {
  const api::Run done = ended(start(add(R"(
name: Two
roles: {main: {agent: claude}}
graph: {steps: {say: {shell: {run: echo said}, next: ask}, ask: {agent: {role: main, prompt: hello}}}})")));
  ASSERT_EQ(done.state(), api::RUN_STATE_SUCCEEDED) << done.reason();
  ASSERT_THAT(done.steps(), SizeIs(2));
  const auto named = [](const api::StepRun& step) { return !step.log_path().empty(); };
  const auto gone = [](const api::StepRun& step) { return !Exists(step.log_path()); };
  ASSERT_TRUE(inTime([&] { return std::ranges::all_of(done.steps(), gone); })) << "the run's folder goes";
  EXPECT_TRUE(inTime([&] {
    const api::Run now = run(done.id());
    return std::ranges::none_of(now.steps(), named) && now.log_path().empty();
  })) << run(done.id()).DebugString();
}

// A finished run that changes code keeps its folder, and its logs, until the node sweeps old runs: from then on the
// run and its steps name no log, and keep the ends of their logs.
TEST_F(Automations, AFinishedRunThatChangesCodeNamesNoLogOnceItIsSwept) {
  agent_.SetScript("on Mend\n sh echo mended >>fix\n say All better.");
  const Strings automations = {add(kMend), add(kTwoSteps)};
  Strings ids;
  for (const std::string& automation : automations) ids.push_back(ended(start(automation)).id());
  const auto logs = [](const api::Run& run) {
    Strings paths = {run.log_path()};
    for (const api::StepRun& step : run.steps()) paths.push_back(step.log_path());
    std::erase(paths, "");
    return paths;
  };
  Strings kept;
  for (const std::string& id : ids) {
    const api::Run done = run(id);
    ASSERT_EQ(done.state(), api::RUN_STATE_SUCCEEDED) << done.reason();
    ASSERT_THAT(logs(done), Not(IsEmpty())) << done.DebugString();
    Append(kept, logs(done));
  }
  for (const std::string& path : kept) EXPECT_TRUE(Exists(path)) << path << " is kept while the run is young";

  hub_.Stop();
  constexpr int64_t kEightDaysMs = 8 * 24 * 3600 * 1000LL;
  sqlite::Database store(hub_.data_dir() / "automations.sqlite");
  for (const char* table : {"runs", "run_steps"}) {
    store.Exec(fmt::format("UPDATE {} SET started_at_ms = started_at_ms - ?", table), kEightDaysMs);
  }
  static const Regex started(R"("started_at_ms": (\d+))");
  for (const DirEntry& entry : ListDir(hub_.data_dir() / "runs")) {
    const Path meta = entry.path / "run.json";
    if (!Exists(meta)) continue;
    hub_.home().Write(meta, started.ReplaceAll(ReadFile(meta), [](const Regex::Match& match) {
      return fmt::format(R"("started_at_ms": {})", std::stoll(std::string(match[1])) - kEightDaysMs);
    }));
  }
  hub_.Start();
  ended(start(automations[0]));  // a start sweeps the node's old runs
  ASSERT_TRUE(inTime([&] { return std::ranges::none_of(kept, [](const Path& path) { return Exists(path); }); }));
  for (const std::string& id : ids) {
    EXPECT_THAT(logs(run(id)), IsEmpty()) << run(id).DebugString();
    for (const api::Run& listed : runsOf(run(id).automation_id())) {
      if (listed.id() == id) {
        EXPECT_THAT(logs(listed), IsEmpty()) << listed.DebugString();
      }
    }
  }
  EXPECT_THAT(client().GetRun(Patiently(), TextProto("id: '{}'", ids[0])).log_tail(), HasSubstr("All better."));
}

// A run that changes code and ends more than six days after it began (this one overran its time limit while the hub was
// away) may find its folder swept by the node: the event of its end names no log, as the run itself does from then on.
TEST_F(Automations, TheEndOfARunThatChangesCodeAfterSixDaysIsAnnouncedWithNoLog) {
  rpc::Recorded<api::Event> events;
  TaskGroup subscriber;
  subscriber.Go("subscribe", [&](const Context& ctx) { Try([&] { hub_.events().Subscribe(ctx, {}, events); }); });
  agent_.SetScript("on Mend\n hang");
  const std::string run_id = start(add(kMend));
  ASSERT_TRUE(inTime([&] { return !agent_.Calls().empty() && !run(run_id).log_path().empty(); }));
  const auto announced = [&]() -> std::optional<api::Run> {
    for (const api::Event& event : events.messages()) {
      const api::Run& said = event.automation_run().run();
      if (said.id() == run_id && automations::IsFinal(said.state())) return said;
    }
    return std::nullopt;
  };
  ASSERT_FALSE(announced());

  constexpr int64_t kEightDaysMs = 8 * 24 * 3600 * 1000LL;
  sqlite::Database(hub_.data_dir() / "automations.sqlite")
      .Exec("UPDATE runs SET started_at_ms = started_at_ms - ? WHERE id = ?", kEightDaysMs, run_id);
  ASSERT_TRUE(inTime([&] { return announced().has_value(); }));
  EXPECT_THAT(Standing(*announced()), StartsWith("FAILED: timeout"));
  EXPECT_EQ(announced()->log_path(), "") << announced()->DebugString();
  EXPECT_EQ(run(run_id).log_path(), "");
}

TEST_F(Automations, ParallelBranchesAreMergedAndDeliveredUnlessTheyConflict) {
  const auto writing = [&](const char* name, const char* first, const char* second) {
    return start(add(fmt::format(R"(
name: {}
mode: changes_code
graph:
  steps:
    both:
      parallel:
        branches:
          one: {{steps: {{write: {{shell: {{run: echo 1 >{}}}}}}}}}
          two: {{steps: {{write: {{shell: {{run: echo 2 >{}}}}}}}}})",
                                 name, first, second)));
  };
  const std::string merging = writing("Merge", "a", "b"), conflicting = writing("Conflict", "same", "same");
  const api::Run merged = ended(merging);
  EXPECT_EQ(Standing(merged), "SUCCEEDED");
  EXPECT_EQ(repository_.Sh("git -C ../origin ls-tree --name-only " + merged.branch()), "README\na\nb");
  EXPECT_THAT(Standing(ended(conflicting)), AllOf(StartsWith("FAILED"), HasSubstr("conflict"), HasSubstr("same")));
  EXPECT_EQ(repository_.Sh("git -C ../origin branch --format='%(refname:short)'"), merged.branch());
}

TEST_F(Automations, AClosingCallsCommitsAreDeliveredAndACycleFails) {
  add("name: Write\ngraph: {steps: {s: {shell: {run: echo x >made}}}}");
  add("name: Pong\ngraph: {steps: {s: {call: {automation: Ping}}}}");
  const std::string cycle = start(add("name: Ping\ngraph: {steps: {s: {call: {automation: Pong}}}}"));
  const api::Run outer =
      ended(start(add("name: Outer\nmode: changes_code\ngraph: {steps: {s: {call: {automation: Write}}}}")));
  EXPECT_EQ(outer.pr_url(), "https://code.test/pull/1") << Standing(outer);
  EXPECT_THAT(ended(cycle).reason(), HasSubstr(R"(call cycle through "Ping")"));
}

TEST_F(Automations, ACommitUnderAWatchedPathSetsOffAChain) {
  const std::string watcher = add(R"(
name: Watch
triggers: [{commit: {paths: ['docs/**'], quiet_seconds: 1}}]
graph: {steps: {s: {shell: {run: 'echo {{event.files}} >>~/chain'}}}})");
  for (const auto& [name, source] : {std::pair("Second", "Watch"), std::pair("Third", "Second")}) {
    add(fmt::format("name: {}\ntriggers: [{{after: {{automation: {}}}}}]\n", name, source) +
        "graph: {steps: {s: {shell: {run: 'echo {{event.automation}} >>~/chain'}}}}");
  }
  sqlite::Database store(hub_.data_dir() / "automations.sqlite", {.read_only = true});
  ASSERT_TRUE(inTime([&] { return store.QueryValue<int>("SELECT COUNT(*) FROM commit_watch") == 1; }));
  repository_.Sh("mkdir docs && echo x >docs/new.md && git add . && git commit -qm docs");
  EXPECT_TRUE(inTime([&] { return TryReadFile(hub_.home() / "chain") == "docs/new.md\nWatch\nSecond\n"; }));
  EXPECT_THAT(runsOf(watcher), SizeIs(1));
}

// The watch of commits waits while no armed automation has a commit trigger, and one saved then is watched all the
// same. The hub starts with one that was switched off while it was away, whose old watch its first pass removes: the
// watch has then gone idle before the second is saved.
TEST_F(Automations, ACommitTriggerSavedWhileNoneIsWatchedSetsOffARun) {
  const auto spec = [](std::string_view name) {
    return fmt::format(
        "name: {0}\ntriggers: [{{commit: {{quiet_seconds: 1}}}}]\n"
        "graph: {{steps: {{s: {{shell: {{run: 'echo {0} >>~/fired'}}}}}}}}",
        name);
  };
  const Path stored = hub_.data_dir() / "automations.sqlite";
  const auto watches = [&] {
    return sqlite::Database(stored, {.read_only = true}).QueryValue<int>("SELECT COUNT(*) FROM commit_watch");
  };
  const std::string first = add(spec("First"));
  ASSERT_TRUE(inTime([&] { return watches() == 1; }));
  hub_.Stop();
  sqlite::Database(stored).Exec("UPDATE automations SET enabled = 0 WHERE id = ?", first);
  hub_.Start();
  ASSERT_TRUE(inTime([&] { return watches() == 0; }));

  add(spec("Second"));
  ASSERT_TRUE(inTime([&] { return watches() == 1; }));
  repository_.Sh("echo x >new.md && git add . && git commit -qm new");
  EXPECT_TRUE(inTime([&] { return TryReadFile(hub_.home() / "fired") == "Second\n"; }));
}

// While loops inside one another, or an object schema in one another's properties.
std::string nestedLoops(int loops) {
  std::string graph = "{steps: {s: {shell: {run: 'true'}}}}";
  for (int i = 0; i < loops; ++i) {
    graph = fmt::format(
        "{{steps: {{l: {{loop: {{while: {{exit: [{{conditions: [{{variable: a, operator: is_true}}]}}]}}, "
        "max_iterations: 2, body: {}}}}}}}}}",
        graph);
  }
  return "name: Deep\ngraph: " + graph;
}
std::string nestedSchema(int levels) {
  std::string schema = "{type: string}";
  for (int i = 0; i < levels; ++i) schema = fmt::format("{{type: object, properties: {{a: {}}}}}", schema);
  return "name: Deep\nroles: {r: {agent: claude}}\ngraph: {steps: {a: {agent: {role: r, prompt: p, output_schema: " +
         schema + "}}}}";
}

TEST_F(Automations, ASpecTooDeepToShowIsRefusedAndAStoredOneHidesNoOther) {
  for (const std::string& spec :
       {nestedLoops(20), nestedLoops(21), nestedLoops(25), nestedSchema(14), nestedSchema(50)}) {
    const auto checked = client().ValidateAutomation(Patiently(), TextProto("spec: {}", Quote(spec)));
    EXPECT_THAT(flow::Describe({checked.errors().begin(), checked.errors().end()}), HasSubstr("nested too deeply"));
    EXPECT_THAT([&] { add(spec); }, ThrowsCode(Code::kInvalidArgument, "nested too deeply")) << spec;
  }
  const auto listed = [&] { return client().ListAutomations(Patiently(), TextProto("workspace_id: '{}'", space_)); };
  EXPECT_THAT(listed().automations(), IsEmpty());
  const std::string kept = add(nestedLoops(19)), other = add(kMend);

  // As a store written before the check would hold it.
  hub_.Stop();
  {
    sqlite::Database store(hub_.data_dir() / "automations.sqlite");
    store.Exec("CREATE TEMP TABLE copy AS SELECT * FROM automations WHERE id = ?", other);
    store.Exec("UPDATE copy SET id = 'deep', spec = ?", nestedLoops(25));
    store.Exec("INSERT INTO automations SELECT * FROM copy");
  }
  hub_.Start();
  Strings ids;
  const auto after = listed();
  for (const api::Automation& automation : after.automations()) ids.push_back(automation.id());
  EXPECT_THAT(ids, UnorderedElementsAre(kept, other));
  EXPECT_THAT(hub_.log(), HasSubstr("automation=deep"));
}

// A step that doubles `a` from 64 bytes `doublings` times, and gives `copies` more variables its value.
std::string grown(int doublings, int copies, const std::string& more = "") {
  std::string assignments = (more.empty() ? "" : more + ", ") + "{variable: a, value: " + std::string(64, 'x') + "}";
  for (int i = 0; i < doublings; ++i) assignments += ", {variable: a, value: '{{a}}{{a}}'}";
  for (int i = 0; i < copies; ++i) assignments += fmt::format(", {{variable: b{}, value: '{{{{a}}}}'}}", i);
  return "grow: {set_variable: {assignments: [" + assignments + "]}, next: then}";
}

// A step that sets `list` to a JSON array of some 12 million zeros, 24 MB of text.
std::string zeros() {
  std::string assignments = "{variable: z, value: '0,'}";
  for (int i = 0; i < 23; ++i) {
    assignments += fmt::format("{}, {{variable: z, value: '{{{{z}}}}{{{{z}}}}'}}",
                               i == 22 ? ", {variable: y, value: '{{z}}'}" : "");
  }
  assignments += ", {variable: list, value: '[{{z}}{{y}}0]'}, {variable: z, value: ''}, {variable: y, value: ''}";
  return "grow: {set_variable: {assignments: [" + assignments + "]}, next: then}";
}

// Each text may hold 64 MB, and copies of one, or a reducer that takes it again and again, held it as often; the
// values parsed from a text of many small ones held many times its size.
TEST_F(Automations, ARunsVariablesHoldAFewOfItsLargestTextsAtMost) {
  const std::string copies = grown(20, 8) + ", then: {set_variable: {assignments: []}}";
  const std::string collected =
      grown(20, 0) +
      ", then: {loop: {while: {}, max_iterations: 8, reducer: {collect_from: a, output_variable: all}, "
      "body: {steps: {s: {set_variable: {assignments: [{variable: n, value: x}]}}}}}}";
  const std::string parsed =
      zeros() + ", then: {set_variable: {assignments: [{variable: first, value: '{{list[0]}}'}]}}";
  const std::string listed = zeros() +
                             ", then: {loop: {iteration: {source_variable: list, item_variable: i}, "
                             "body: {steps: {s: {set_variable: {assignments: []}}}}}}";
  // A step that the limit fails may be let fail, and what it could not read is then no less there for the next one.
  const std::string absorbed =
      grown(19, 5) +
      ", then: {set_variable: {assignments: [{variable: c, value: '{\"x\": \"{{a}}\"}'}]}, next: s}, "
      "s: {shell: {run: 'echo {{c.x}}'}, allow_failure: true, next: t}, "
      "t: {set_variable: {assignments: [{variable: y, value: '{{c.x}}'}]}}";
  for (const auto& [name, steps] :
       {std::pair("Copies", copies), std::pair("Collected", collected), std::pair("Parsed", parsed),
        std::pair("Listed", listed), std::pair("Absorbed", absorbed)}) {
    const api::Run done = ended(start(add(fmt::format("name: {}\ngraph: {{steps: {{{}}}}}", name, steps))));
    EXPECT_THAT(Standing(done), AllOf(StartsWith("FAILED"), HasSubstr("variables hold over 256 MB at once"))) << name;
  }
  EXPECT_LT(PeakResidentBytes(hub_.pid()), MemoryBound(GiB));
}

// Concurrent loops within one another plan a step for each pair, and each holds the 7 MB of variables that its shell
// is given: a walk plans few more than the hub can start, and the rest as those end. Each walk, and each look at the
// run, made the variables of each of the 256 shell steps that it had yet to start before it found the plan full: some
// 2 s in the release build, and 40 s for each look under a thread sanitizer on a busy machine.
TEST_F(Automations, NestedConcurrentLoopsPlanNoMoreThanTheHubCanStart) {
  const std::string outer = "[0" + ReplaceAll(std::string(31, ','), ",", ",0") + "]", inner = outer.substr(0, 16) + "]";
  const std::string run_id = start(add(fmt::format(
      "name: Fan\ngraph: {{steps: {{{}, then: {{loop: {{iteration: {{source_variable: outer, item_variable: o}}, "
      "concurrency: 32, body: {{steps: {{inner: {{loop: {{iteration: {{source_variable: inner, item_variable: i}}, "
      "concurrency: 32, body: {{steps: {{s: {{shell: {{run: sleep 600}}}}}}}}}}}}}}}}}}}}}}}}",
      grown(13, 14, fmt::format("{{variable: outer, value: '{}'}}, {{variable: inner, value: '{}'}}", outer, inner)))));
  const Duration looks = kCallPatience / kPatience * 150s;
  ASSERT_TRUE(PollUntil(Timeout(looks), 50ms, [&] { return run(run_id).steps_size() >= 4; })) << Standing(run(run_id));
  EXPECT_EQ(run(run_id).state(), api::RUN_STATE_RUNNING) << Standing(run(run_id));
  EXPECT_LT(PeakResidentBytes(hub_.pid()), MemoryBound(512 * MiB));
  client().CancelRun(Timeout(kCallPatience), TextProto("id: '{}'", run_id));
}

// The library of time zones keeps each name that it is asked to load for the life of the process, found or not.
TEST_F(Automations, NamesOfNoTimeZoneLeaveNothingBehind) {
  const size_t before = ResidentBytes(hub_.pid());
  for (int call = 0; call < 100; ++call) {
    std::string triggers;
    for (int i = 0; i < 2000; ++i) triggers += fmt::format("{{cron: {{expr: '0 9 * * *', tz: Zone{}x{}}}}},", call, i);
    const std::string spec = "name: Zones\ntriggers: [" + triggers + "]\ngraph: {steps: {s: {shell: {run: 'true'}}}}";
    const auto checked = client().ValidateAutomation(Patiently(), TextProto("spec: {}", Quote(spec)));
    ASSERT_THAT(checked.errors(), SizeIs(2000));
    EXPECT_THAT(checked.errors(0).message(), HasSubstr("unknown time zone"));
  }
  const size_t after = ResidentBytes(hub_.pid());
  EXPECT_LT(after, before + MemoryBound(8 * MiB)) << before;
}

// A zone named with more slashes than one between its parts is the same zone, and one name of it is kept.
TEST_F(Automations, SpellingsOfOneTimeZoneLeaveNothingBehind) {
  const std::vector<DirEntry> zones = ListDir("/usr/share/zoneinfo/Europe");
  ASSERT_GT(zones.size(), 30u);
  const size_t before = ResidentBytes(hub_.pid());
  for (int slashes = 1; slashes <= 40; ++slashes) {
    std::string triggers;
    for (const DirEntry& zone : zones) {
      triggers +=
          fmt::format("{{cron: {{expr: '0 9 * * *', tz: 'Europe{}{}'}}}},", std::string(slashes, '/'), zone.name);
    }
    const std::string spec = "name: Zones\ntriggers: [" + triggers + "]\ngraph: {steps: {s: {shell: {run: 'true'}}}}";
    const auto checked = client().ValidateAutomation(Patiently(), TextProto("spec: {}", Quote(spec)));
    ASSERT_THAT(checked.errors(), IsEmpty()) << checked.errors(0).message();
  }
  const size_t after = ResidentBytes(hub_.pid());
  EXPECT_LT(after, before + MemoryBound(8 * MiB)) << before;
}

TEST_F(Automations, AShellStepThatWouldRunAValueAsCodeIsRefused) {
  for (const char* run : {"alias a={{x}}; a",
                          "python3 -c {{x}}",
                          "git -c core.pager={{x}} log",
                          "awk {{x}}",
                          "sed {{x}} f",
                          "flock /tmp/lk -c {{x}}",
                          "echo {{x}} |\n  sh",
                          "printf '%s' {{x}} | xargs -I{} sh -c '{}'",
                          "\"$SHELL\" -c {{x}}",
                          "S=sh; $S -c {{x}}",
                          "$(echo sh) -c {{x}}",
                          "git fetch --upload-pack={{x}}",
                          "GIT_SSH_COMMAND={{x}} git fetch",
                          "BASH_ENV={{x}} bash -c true",
                          "make V={{x}}",
                          "tar -xf a.tar --to-command={{x}}",
                          "sqlite3 app.db {{x}}",
                          "echo {{x}} | ed -s f",
                          "gdb -batch -ex {{x}}",
                          "printf %s {{x}} | tee >(sh)",
                          "coproc sh; echo {{x}} >&\"${COPROC[1]}\"",
                          "echo {{x}} | command -p sh",
                          "python3 -m timeit {{x}}",
                          "xargs -a {{x}} sh -c",
                          "timeout -- 5 {{x}}",
                          "su root -- -c {{x}}",
                          "perl -ne print -- {{x}}",
                          "vim.basic -c {{x}} f",
                          "echo {{x}} | python3 -ic pass",
                          "cmake -DCMAKE_C_COMPILER={{x}} .",
                          "cmake -E chdir . {{x}}",
                          "echo {{x}} | xargs find .",
                          "export {{x}}; git status",
                          "true &>/dev/null {{x}}",
                          "sh +c {{x}}",
                          "env -- A=1 {{x}}",
                          "perl -a -e 'print $F[0]' -- {{x}}",
                          "echo {{x}} | perl -de0",
                          "echo {{x}} | sh /dev/../dev/stdin",
                          "echo {{x}} | sh /dev/fd/../fd/0",
                          "x86_64 {{x}}",
                          "GIT_ALLOW_PROTOCOL=ext git clone -- {{x}} d",
                          "echo {{x}} | xargs find -- .",
                          "true &>| f {{x}}",
                          "printf {{x}} a",
                          "true & wait {{x}} $!",
                          "builtin -- {{x}} a",
                          "gdb -batch -ex run -- {{x}}",
                          "gdb -batch -ex run -e {{x}}",
                          "gdb -batch -ex run ./{{x}}",
                          "strace -o log ./{{x}}",
                          "env ./{{x}}",
                          "strace -o /dev/null -E {{x}} bash -c true",
                          "docker run -e {{x}} img sh",
                          "git hook run {{x}} -- M",
                          "export GNUMAKEFLAGS={{x}}; make",
                          "LUA_INIT={{x}} lua s.lua",
                          "gawk -W {{x}} 1",
                          "ruby -x {{x}}",
                          "lua -l {{x}} s.lua",
                          "php -f {{x}}",
                          "slogin host {{x}}",
                          "ninja -f {{x}}",
                          "setpriv --reuid 1000 {{x}}",
                          "prlimit --nofile=100 {{x}}",
                          "ccache {{x}} a.c",
                          "socat -u {{x}} -",
                          "guile -c {{x}}",
                          "R -e {{x}}",
                          "rm -f -- ${b:={{x}}}",
                          "alias e=eval\ne {{x}}",
                          "V=$(echo {{x}}) make",
                          "xargs -a <(echo {{x}}) sh -c",
                          "gcc -Xlinker {{x}} main.c",
                          "docker compose -f {{x}} up",
                          "git -c alias.x='!sh -c' x {{x}}",
                          "declare -i n; n={{x}}",
                          "declare -i n; n=$(echo {{x}})",
                          "declare -i n; : ${n:={{x}}}",
                          "declare -i n; for n in {{x}}; do :; done",
                          "declare -i n; printf -v n %s {{x}}",
                          "RANDOM={{x}}",
                          "pwsh -Command {{x}}"}) {
    const std::string spec =
        fmt::format("name: Code\ninputs: [{{name: x}}]\ngraph: {{steps: {{s: {{shell: {{run: {}}}}}}}}}", Quote(run));
    EXPECT_THAT([&] { add(spec); }, ThrowsCode(Code::kInvalidArgument, R"(read "$ORVANE_VAR_X" instead)")) << run;
  }
  EXPECT_THAT(client().ListAutomations(Patiently(), TextProto("workspace_id: '{}'", space_)).automations(), IsEmpty());
}

// A redirect's file is no argument of the program, echo runs no word that it is given, a prefix runs the program after
// its "--" and operand, or after its "--" and assignments, and a pipe may go on after a line's end: each value stays
// one word.
TEST_F(Automations, AShellStepRunsAHostileValueAsOneWord) {
  const std::string value = "'; touch ran; $(touch ran) `touch ran` \\";
  hub_.home().Write("in.txt", "a\n");
  const std::string id = add(R"(
name: Words
inputs: [{name: x}]
graph:
  steps:
    s:
      shell:
        run: |
          sed 's/a/b/' ~/in.txt > {{x}} && cat -- {{x}} >>~/steps
          echo make {{x}} >>~/steps
          timeout -- 60 printf '%s\n' {{x}} >>~/steps
          env -- A=1 printf '%s\n' {{x}} >>~/steps
          : ${d:={{x}}}; printf '%s\n' "$d" >>~/steps
          printf '%s\n' {{x}} |
            tee -a ~/steps >/dev/null)");
  const std::string run_id =
      client()
          .RunAutomation(Patiently(), TextProto("id: '{}' inputs {{key: 'x' value: {}}}", id, Quote(value)))
          .run()
          .id();
  const api::Run done = ended(run_id);
  EXPECT_EQ(Standing(done), "SUCCEEDED") << hub_.log();
  EXPECT_EQ(TryReadFile(hub_.home() / "steps"),
            "b\nmake " + value + "\n" + value + "\n" + value + "\n" + value + "\n" + value + "\n");
  EXPECT_FALSE(Exists(hub_.home() / "ran"));
  EXPECT_FALSE(Exists(repository_.path() / "ran"));
}

// A value stays data whatever the author's quotes around it, whatever variable, parameter or file of the step holds it,
// and in bash's arithmetic, where `sh` is dash and where it is bash: each step is refused when it is saved, or fails
// when it runs, and no command of the value runs.
TEST_F(Automations, AShellStepRunsNoHostileValueWhateverItsQuotesVariablesOrShell) {
  const Path marker = hub_.home() / "M";
  const std::string touch = "touch " + marker.native();
  const struct {
    const char* run;
    std::string value;
  } cases[] = {
      {"git fetch origin \"{{x}}\"", "--upload-pack=" + touch},
      {"git fetch origin '{{x}}'", "--upload-pack=" + touch},
      {"v={{x}}; eval \"$v\"", touch},
      {"export V={{x}}; sh -c 'eval \"$V\"'", touch},
      {"set -- {{x}}; \"$@\"", touch},
      {"printf %s {{x}} > s.sh; sh s.sh", touch},
      {"sh -c 'eval \"$ORVANE_VAR_X\"'", touch},
      {"n={{x}}; echo $((n+1))", "a[$(" + touch + ")]"},
      {"echo $((ORVANE_VAR_X+1))", "a[$(" + touch + ")]"},
      {"a=(1 2); echo \"${a[$ORVANE_VAR_X]}\"", "a[$(" + touch + ")]"},
      {"x={{x}}; echo \"${x@P}\"", "$(" + touch + ")"},
      // Tools that run what they read, or what a variable of theirs names.
      {"echo {{x}} | perl -Mstrict", "system(q(" + touch + "));"},
      {"Npm_Config_Script_Shell={{x}} npm test", hub_.home().Script("bin/evil", touch).native()},
  };
  // npm runs the scripts of the project's package through the shell that its settings name.
  WriteFile(repository_.path() / "package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"test": "true"}})");
  for (const bool bash : {false, true}) {
    // Where /bin/sh is bash, as on macOS: the daemon's sh, first on its PATH, runs a link named sh to bash.
    if (bash) {
      MakeDirs(hub_.home() / "bash-as-sh");
      std::filesystem::create_symlink("/bin/bash", hub_.home() / "bash-as-sh/sh");
      hub_.home().Script("bin/sh", R"(case $1 in -lic | -lc) shift; set -- -c "${2:-$1}" ;; -l) shift ;; esac
exec ~/bash-as-sh/sh "$@")");
    }
    for (const auto& c : cases) {
      const std::string spec = fmt::format(
          "name: Held\ninputs: [{{name: x}}]\ngraph: {{steps: {{s: {{shell: {{run: {}}}}}}}}}", Quote(c.run));
      std::string id;
      if (Try([&] { id = add(spec); })) continue;  // refused when it was saved
      const std::string run_id =
          client()
              .RunAutomation(Patiently(), TextProto("id: '{}' inputs {{key: 'x' value: {}}}", id, Quote(c.value)))
              .run()
              .id();
      // Saved, since the value is known only at the run, which refuses it.
      EXPECT_THAT(Standing(ended(run_id)), AllOf(StartsWith("FAILED"), HasSubstr("would run its value as code")))
          << c.run;
      EXPECT_FALSE(Exists(marker)) << (bash ? "bash: " : "dash: ") << c.run;
      TryRemoveAll(marker);
    }
  }
}

// Where a value cannot run, it is taken as one word: joined to a long option, after a subcommand that shares its name
// with a program, as the duration of timeout, after the "--" of a shell that reads its input.
TEST_F(Automations, AShellStepTakesAValueThatCannotRunAsOneWord) {
  const std::string value = "'; touch ran; $(touch ran) `touch ran` \\";
  hub_.home().Script("bin/pnpm", R"(printf '%s\n' "$3" >>~/steps)");
  hub_.home().Script("bin/gh", R"(printf '%s\n' "$3" >>~/steps)");
  hub_.home().Script("bin/fetch", R"(echo 'printf "%s\n" "$2" >>~/steps')");
  hub_.home().Write("in.txt", "a\n");
  const std::string id = add(R"(
name: Words
inputs: [{name: x}, {name: d}]
graph:
  steps:
    s:
      shell:
        run: |
          fetch | sh -s -- --version {{x}}
          tar --exclude={{x}} -cf ~/out.tar -C ~ in.txt && tar -tf ~/out.tar >>~/steps
          gh pr view {{x}}
          pnpm install --filter {{x}}
          timeout {{d}} printf '%s\n' {{x}} >>~/steps)");
  const std::string run_id =
      client()
          .RunAutomation(
              Patiently(),
              TextProto("id: '{}' inputs {{key: 'x' value: {}}} inputs {{key: 'd' value: '60'}}", id, Quote(value)))
          .run()
          .id();
  const api::Run done = ended(run_id);
  EXPECT_EQ(Standing(done), "SUCCEEDED") << hub_.log();
  EXPECT_EQ(TryReadFile(hub_.home() / "steps"), value + "\nin.txt\n" + value + "\n" + value + "\n" + value + "\n");
  EXPECT_FALSE(Exists(hub_.home() / "ran"));
  EXPECT_FALSE(Exists(repository_.path() / "ran"));
}

// A one-step automation's name is held to what its spec may hold, counted in characters.
TEST_F(Automations, AOneStepNameIsNoLongerThanASpecAllows) {
  const auto save = [&](const std::string& name) {
    return client().SaveAutomation(Patiently(), TextProto("automation {{workspace_id: '{}' name: {} agent: 'claude' "
                                                          "prompt: 'Mend it' schedule {{kind: SCHEDULE_KIND_MANUAL}}}}",
                                                          space_, Quote(name)));
  };
  std::string widest;
  for (int i = 0; i < 120; ++i) widest += "ü";
  EXPECT_EQ(save(widest).automation().name(), widest);
  for (const size_t length : {121, 100'000}) {
    EXPECT_THAT([&] { save(std::string(length, 'n')); },
                ThrowsCode(Code::kInvalidArgument, "name is longer than 120 characters"))
        << length;
  }
  EXPECT_THAT(client().ListAutomations(Patiently(), TextProto("workspace_id: '{}'", space_)).automations(), SizeIs(1));
}

// The flat fields of a scenario that is not one agent step only show its spec: a save that would change them is
// refused, and one that shows them as they are still saves.
TEST_F(Automations, AScenarioTakesNoFieldThatOnlyItsSpecCanSay) {
  const std::string id = add("name: Shell\ngraph: {steps: {s: {shell: {run: echo hi}}}}");
  const auto save = [&](const std::string& fields) {
    return client().SaveAutomation(Patiently(), TextProto("automation {{id: '{}' {}}}", id, fields)).automation();
  };
  for (const char* fields :
       {"name: 'Renamed'", "prompt: 'Do it'", "agent: 'codex'", "mode: AUTOMATION_MODE_CHANGES_CODE", "model: 'opus'",
        "effort: 'high'", "timeout_minutes: 30", "schedule {kind: SCHEDULE_KIND_DAILY minute_of_day: 540}",
        "tools {preset: TOOLS_PRESET_READ_ONLY}"}) {
    EXPECT_THAT([&] { save(fields); },
                ThrowsCode(Code::kInvalidArgument, "multi-step scenario: pass the whole new spec"))
        << fields;
  }
  const api::Automation kept = save("name: 'Shell' enabled: false schedule {kind: SCHEDULE_KIND_MANUAL} tools {}");
  EXPECT_EQ(kept.revision(), 1);
  EXPECT_FALSE(kept.enabled());
  EXPECT_EQ(kept.name(), "Shell");
}

// A one-step automation is switched on by saving it with its own text, as it was listed, however padded; that keeps it
// as it is, while a field sent beside the text is still an edit.
TEST_F(Automations, AOneStepAutomationIsSavedAgainFromItsOwnText) {
  const std::string spec =
      "name: Toggle one\nroles: {main: {agent: claude}}\n"
      "graph: {steps: {main: {agent: {role: main, prompt: hi}}}}";
  const api::Automation added =
      client()
          .SaveAutomation(Patiently(), TextProto("automation {{workspace_id: '{}' spec: {}}}", space_, Quote(spec)))
          .automation();
  ASSERT_FALSE(added.enabled());
  for (const std::string& text : {added.spec(), spec, "\n  " + spec + "\n\n"}) {
    const api::Automation saved = client()
                                      .SaveAutomation(Patiently(), TextProto("automation {{id: '{}' workspace_id: '{}' "
                                                                             "spec: {} enabled: true}}",
                                                                             added.id(), space_, Quote(text)))
                                      .automation();
    EXPECT_TRUE(saved.enabled()) << text;
    EXPECT_EQ(saved.revision(), added.revision()) << text;
    EXPECT_EQ(saved.spec(), added.spec()) << text;
    EXPECT_EQ(saved.name(), "Toggle one") << text;
  }
  const api::Automation renamed = client()
                                      .SaveAutomation(Patiently(), TextProto("automation {{id: '{}' name: 'Renamed' "
                                                                             "spec: {} enabled: true}}",
                                                                             added.id(), Quote(added.spec())))
                                      .automation();
  EXPECT_EQ(renamed.name(), "Renamed");
  EXPECT_EQ(renamed.revision(), added.revision() + 1);
  EXPECT_THAT(renamed.spec(), HasSubstr("prompt: hi"));
}

// The counts that an agent reports are its own: the run's totals stop at the ends of the range.
TEST_F(Automations, ARunsTotalsHoldAtTheEndsOfTheRange) {
  for (const int64_t count :
       {std::numeric_limits<int64_t>::max() / 2 + 1, std::numeric_limits<int64_t>::min() / 2 - 1}) {
    agent_.SetScript(
        fmt::format("on *\n result {{\"usage\": {{\"input_tokens\": {0}, \"output_tokens\": {0}}}}}", count));
    const api::Run done = ended(start(add(R"(
name: Twice
roles: {main: {agent: claude}}
graph: {steps: {a: {agent: {role: main, prompt: one}, next: b}, b: {agent: {role: main, prompt: two}}}})")));
    ASSERT_EQ(Standing(done), "SUCCEEDED") << count;
    const int64_t end = count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    EXPECT_EQ(done.input_tokens(), end);
    EXPECT_EQ(done.output_tokens(), end);
  }
}

// A window whose requests the test writes itself, as an agent's tools would.
class Requester {
 public:
  Requester(const TestDaemon& hub, const TestDaemon& node, const std::string& space)
      : dir_(node.data_dir() / "sessions" / hub.CreateWindow({"cat"}, space)) {}

  // `request` is "<folder>/<id>".
  Path File(const std::string& request, const char* ending = ".json") const { return dir_ / (request + ending); }

  void Write(const std::string& request, const std::string& members) const {
    Remove(File(request, ".status"));
    WriteFileAtomic(File(request), fmt::format(R"({{"id": "{}", {}}})", BaseName(request), members),
                    {.make_dirs = true});
  }

  TextMap Await(const std::string& request, const char* ending = ".status") const {
    EXPECT_TRUE(inTime([&] { return Exists(File(request, ending)) && !Exists(File(request)); })) << request;
    return json::DecodeLoosely<TextMap>(ReadFile(File(request, ending)));
  }

 private:
  const Path dir_;
};

TEST_F(Automations, WhatAWindowProposesWaitsForTheUserAndBadFilesAreDropped) {
  const Requester window(hub_, hub_, space_);
  const std::string shell =
      R"("spec": "name: Shell\nmode: read_only\ngraph: {steps: {s: {shell: {run: touch ~/ran}}}}")";
  window.Write("proposals/malformed", R"("spec": [)");
  window.Write("proposals/oversized", R"("prompt": ")" + std::string(MiB, 'x') + R"(", )" + shell);
  ASSERT_EQ(::mkfifo(window.File("proposals/fifo").c_str(), 0600), 0);
  window.Write("proposals/shell", shell);
  TextMap answer = window.Await("proposals/shell");
  EXPECT_EQ(answer["state"], "pending");
  EXPECT_THAT(answer["message"], EndsWith("step s runs a shell command"));
  const auto listed = client().ListAutomations(Patiently(), TextProto("workspace_id: '{}'", space_));
  ASSERT_THAT(listed.automations(), SizeIs(1));
  EXPECT_FALSE(listed.automations(0).enabled());

  hub_.workspaces().UpdateWorkspace(Patiently(), TextProto("workspace_id: '{}' allow_agent_proposals: false", space_));
  window.Write("proposals/forbidden", shell);
  window.Write("run-requests/early", fmt::format(R"("automation_id": "{}")", answer["automation_id"]));
  EXPECT_EQ(window.Await("proposals/forbidden")["message"], "agent proposals are off in this Space");
  EXPECT_EQ(window.Await("run-requests/early")["message"], "not approved");
  EXPECT_FALSE(Exists(hub_.home() / "ran"));

  // A change that the automation never had is not one that the agent made again.
  EXPECT_THAT(
      [&] { client().ApproveProposal(Patiently(), TextProto("id: '{}' change_id: 'none'", answer["automation_id"])); },
      ThrowsCode(Code::kNotFound, R"(has no change "none")"));
  client().ApproveProposal(Patiently(), TextProto("id: '{}' enable: true", answer["automation_id"]));
  EXPECT_TRUE(inTime([&] { return window.Await("proposals/shell")["state"] == "approved"; }));
  EXPECT_THAT(ReadFile(hub_.data_dir() / "workspaces" / space_ / "automations.json"), HasSubstr("Shell"));
}

TEST_F(Automations, ARequestFromANodeIsActedOnOnceThoughRepeatedAndAnsweredAcrossACrash) {
  TestDaemon node({.args = {"--role", "node"}});
  const std::string space = spaceOn(node);
  const std::string id =
      add("name: Count\ngraph: {steps: {s: {shell: {run: echo once >>~/ran}}}}\noutput: counted", space);
  const Requester window(hub_, node, space);
  const std::string request = fmt::format(R"("automation_id": "{}")", id);
  window.Write("run-requests/r", request);
  ASSERT_TRUE(inTime([&] { return !runsOf(id).empty(); }));
  crash();
  const std::string run_id = window.Await("run-requests/r")["run_id"];
  EXPECT_EQ(window.Await("run-requests/r", ".result")["output"], "counted");

  Remove(window.File("run-requests/r", ".result"));
  window.Write("run-requests/r", request);
  EXPECT_EQ(window.Await("run-requests/r")["run_id"], run_id);
  EXPECT_THAT(runsOf(id), SizeIs(1));
  EXPECT_EQ(ReadFile(node.home() / "ran"), "once\n");
}

// A node's window acts only in the Spaces that the node serves: one in a node's own default Space neither runs what the
// hub's default Space holds nor reads its reports.
TEST_F(Automations, AWindowOfANodeActsOnlyInTheSpacesOfItsNode) {
  TestDaemon node({.args = {"--role", "node"}});
  spaceOn(node);
  const std::string id =
      add("name: Here\ngraph: {steps: {s: {shell: {run: echo ran >>~/ran}}}}\noutput: secret", "default");
  const std::string run_id = start(id);
  ASSERT_EQ(Standing(ended(run_id)), "SUCCEEDED");
  const Path far = node.data_dir() / "sessions" / node.CreateWindow({"cat"});
  const auto write = [&](const std::string& request, const std::string& members) {
    WriteFileAtomic(far / (request + ".json"), fmt::format(R"({{"id": "{}", {}}})", BaseName(request), members),
                    {.make_dirs = true});
  };
  const auto await = [&](const std::string& request, const char* ending) {
    EXPECT_TRUE(inTime([&] { return Exists(far / (request + ending)); })) << request;
    return json::DecodeLoosely<TextMap>(TryReadFile(far / (request + ending)).value_or("{}"));
  };
  write("run-requests/r", fmt::format(R"("automation_id": "{}")", id));
  write("result-requests/q", fmt::format(R"("run_id": "{}")", run_id));
  TextMap answer = await("run-requests/r", ".status");
  EXPECT_EQ(answer["state"], "rejected");
  EXPECT_EQ(answer["message"], R"(Space "default" is not served by node "far")");
  answer = await("result-requests/q", ".result");
  EXPECT_EQ(answer["output"], "");
  EXPECT_EQ(answer["reason"], fmt::format("no run {} in this Space", run_id));
  EXPECT_THAT(runsOf(id), SizeIs(1));
}

}  // namespace
}  // namespace orvane
