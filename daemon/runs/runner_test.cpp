/*
 * Drives a real Runner over a temporary home, a git repository and the built supervisor program.
 * Some tests start programs and poll Status until the run has ended; others fabricate a run's
 * folder and check what the Runner makes of it. The Runner's grace periods, kill delay and sweeps
 * follow the fake clock, while supervisors and programs are processes that live in real time. A
 * test that needs one of the Runner's timers therefore waits for a sleeper and then advances the
 * clock.
 */
#include "runs/runner.h"

#include "base/process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "runs/process_ref.h"
#include "runs/testing/repository.h"

namespace orvane::runs {
namespace {

constexpr char kToolCall[] =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"make"}}]}})";
// A shell command, to be put at the end of a fake agent's script: it prints the result line from
// which the run's result and session id are read.
constexpr char kSuccess[] =
    R"(echo '{"type":"result","subtype":"success","result":"all done","session_id":"s1","total_cost_usd":0.25}')";

class RunnerTest : public ::testing::Test {
 protected:
  // A test that fails halfway may leave its program running. The negative pid signals the whole
  // process group, and SIGKILL also ends what ignores SIGTERM.
  ~RunnerTest() override {
    for (const DirEntry& run : TryListDir(home / "data/runs")) {
      if (const auto agent = ProcessRef::Read(RunDir(run.path).agent_pid()); agent.Alive()) ::kill(-agent.pid, SIGKILL);
    }
  }

  RunDir Dir(const std::string& id) const { return RunDir(home / "data/runs" / id); }

  // The first Status call to see the run ended also commits what it left, so by the time this
  // returns that work is done and any failure of it shows in the state.
  api::RunStatus Ended(const std::string& id) {
    EXPECT_TRUE(Eventually([&] { return runner.Status(id).state() != api::RUN_STATE_RUNNING; }));
    return runner.Status(id, 1000);
  }

  // What Start answers can be dropped: a start that fails once the folder exists is recorded
  // there, and Status reports it just as well.
  api::RunStatus Finish(const api::RunSpec& spec) {
    runner.Start(spec);
    return Ended(spec.run_id());
  }

  api::RunStatus FinishAgent(const std::string& script, const api::RunSpec& spec) {
    home.Script("bin/claude", script);
    return Finish(spec);
  }

  // Starts a step, and waits for its first output.
  std::string StartUntilOutput(const api::RunSpec& spec) {
    // Waits for agent.pid as well as for output, since the callers go on to stop the run or its
    // supervisor, and the program's group is found through that file.
    runner.Start(spec);
    EXPECT_TRUE(Eventually(
        [&] { return !runner.Status(spec.run_id()).result_text().empty() && Exists(Dir(spec.run_id()).agent_pid()); }));
    return runner.Status(spec.run_id()).result_text();
  }

  // A run of claude as its files would show it.
  RunDir Fabricate(const std::string& id, Duration age = 0s) {
    // With neither a pid file nor an exit record, such a run is judged by its age on the fake
    // clock: running for less than 15 s, and lost from then on. Tests add files to make it
    // something else.
    MakeDirs(Dir(id).path());
    Dir(id).WriteMeta({.run_id = id, .agent = "claude", .started_at_ms = UnixMs(clock.Now() - age)});
    return Dir(id);
  }

  // Has git sign each commit with a program that always fails, so that commits fail from here on.
  // Worktrees share the repository's configuration and are affected too.
  void BreakCommits() { repo.Sh("git config commit.gpgsign true && git config gpg.program false"); }

  // The order of these members matters: `space` is built from `repo`, and `runner` from `home` and
  // `clock`. The runner is destroyed first, while the clock that its tasks sleep on still exists.
  const TempHome home;
  const Repository repo{home / "repo"};
  Path space = repo.path();
  FakeClock clock;
  // The callback reads `space` at each request, so a test may point the Space at another folder
  // after the runner has been built.
  Runner runner{home / "data",
                {.workspace_root =
                     [this](const std::string& id) { return id == "default" ? std::optional(space) : std::nullopt; },
                 .headless_proc =
                     [](const std::string&, const Strings& argv) {
                       // An unknown program becomes a path that does not exist instead of an
                       // exception, so the failure arises under the supervisor and not in Start.
                       return session::HeadlessProc{LookPath(argv[0]).value_or("/no/such"), argv, CurrentEnv()};
                     },
                 .executable = BuiltProgram("test-bin/run_supervisor"),
                 .clock = &clock}};
};

TEST_F(RunnerTest, RefusesBadRequestsAndCreatesNothing) {
  const std::pair<std::function<void(api::RunSpec&)>, const char*> cases[] = {
      {[](auto& s) { s.set_run_id("../x"); }, "invalid run spec: run_id must match ^[A-Za-z0-9]"},
      {[](auto& s) { s.set_root_run_id(s.run_id()); }, "invalid run spec: root_run_id"},
      {[](auto& s) { s.set_worktree("../x"); }, "worktree \"../x\""},
      {[](auto& s) { s.clear_mode(); }, "mode AUTOMATION_MODE_UNSPECIFIED"},
      {[](auto& s) { s.set_mode(api::AUTOMATION_MODE_CHANGES_CODE); }, "branch is required for CHANGES_CODE"},
      {[](auto& s) { s.set_command(" "); }, "command is required"},
      {[](auto& s) { s.set_kind(api::STEP_KIND_MERGE); }, "merge needs CHANGES_CODE"},
      {[](auto& s) { s.set_kind(api::STEP_KIND_CALL); }, "step kind STEP_KIND_CALL"},
      {[](auto& s) { s.clear_root_run_id(), s.set_agent("/bin/ls"); }, "agent \"ls\" does not support headless runs"},
      {[](auto& s) { s.set_workspace_id("gone"); }, "run not found: workspace gone"},
  };
  // Each case spoils one thing in a fresh, valid step, so the refusal can come from that alone.
  for (const auto& [spoil, text] : cases) {
    api::RunSpec spec = ShellStep(1, "true");
    spoil(spec);
    EXPECT_THAT([&] { runner.Start(spec); }, ThrowsText(text));
  }
  // admit checks the whole request before any folder is made, and building the Runner makes none
  // either.
  EXPECT_FALSE(Exists(home / "data"));
}

// The byte \377 is not valid UTF-8 and comes back as U+FFFD, with the trailing newlines gone. A
// death by signal leaves the exit code at -1. The explicit length 3 keeps the NUL inside the
// command, and 200 KiB less one leaves room for the terminating NUL to make it 200 KiB.
TEST_F(RunnerTest, ReportsHowAStepEnded) {
  const struct {
    std::string command;
    int exit_code;
    std::string error, result;
  } cases[] = {
      {"echo \"$PWD\"; printf 'a\\377\\n\\n'", 0, "", repo.path().native() + "\na\uFFFD"},
      {"exit 3", 3, "", ""},
      {"kill -XCPU $$", -1, "agent killed by signal: CPU time limit exceeded", ""},
      {std::string("a\0b", 3), -1, "runner did not start: the command holds a NUL byte", ""},
      {std::string(200 * KiB - 1, ':'), -1,
       "runner did not start: the command is 200 KB, over the 128 KB that a program can be given", ""},
  };
  for (int number = 0; const auto& c : cases) {
    const api::RunStatus status = Finish(ShellStep(++number, c.command));
    EXPECT_EQ(status.state(), c.exit_code == 0 ? api::RUN_STATE_SUCCEEDED : api::RUN_STATE_FAILED);
    EXPECT_EQ(status.exit_code(), c.exit_code);
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(status.result_text(), c.result);
  }
  EXPECT_THAT(Finish(AgentRun("missing")).error(), StartsWith("agent did not start: fork/exec /no/such"));
  // No run called wf has a record, so this takes the path for a workflow that only reads: the five
  // steps that name it as owner go, and the single-agent run "missing" stays.
  runner.Cleanup("wf");
  EXPECT_THAT(ListDir(home / "data/runs"), SizeIs(1));
}

TEST_F(RunnerTest, HandsOverVariablesWithinABudget) {
  api::RunSpec spec = ShellStep(1,
                                "echo ${#ORVANE_VAR_E} ${#ORVANE_VAR_BIG} $(wc -c < $ORVANE_VAR_FILE_BIG) $(cat "
                                "$ORVANE_VAR_FILE_A | wc -c) ${OTHER-unset}");
  auto& env = *spec.mutable_env();
  // Five values of 60000 bytes make 300000 together, more than is handed over inline: E arrives in
  // full, while D is named in the log.
  for (const std::string name : {"A", "B", "C", "D", "E"}) env["ORVANE_VAR_" + name] = std::string(60000, 'x');
  // One byte over 64 KiB. The log rounds sizes up, hence 65 KB here and 59 KB for 60000 bytes.
  env["ORVANE_VAR_BIG"] = std::string(65537, 'x');
  // The first name clashes with the one that holds the path of A's file, and the path wins: the
  // step reads A's 60000 bytes through it. OTHER lacks the prefix and is not handed over.
  env["ORVANE_VAR_FILE_A"] = env["OTHER"] = "x";
  env["ORVANE_VAR_Z"] = std::string(1, '\0');
  const api::RunStatus status = Finish(spec);
  EXPECT_EQ(status.result_text(), "60000 0 65537 60000 unset");
  EXPECT_THAT(
      Split(Trim(status.log_tail()), "\n"),
      ElementsAre(HasSubstr("ORVANE_VAR_FILE_A is not in the environment: that name holds the file path of variable A"),
                  "orvane: ORVANE_VAR_BIG (65 KB) is not in the environment (inline limit); read the file "
                  "\"$ORVANE_VAR_FILE_BIG\"",
                  HasSubstr("ORVANE_VAR_Z is not in the environment: it holds a NUL byte"),
                  HasSubstr("ORVANE_VAR_D (59 KB)")));
  // The first step did not use ORVANE_VAR_Z and merely got a line in its log. This one names it in
  // its command, and so fails.
  spec.set_run_id("wf.2");
  spec.set_command("echo $ORVANE_VAR_Z");
  EXPECT_THAT(Finish(spec).error(),
              StartsWith("variables: ORVANE_VAR_Z is not in the environment: it holds a NUL byte"));
}

TEST_F(RunnerTest, CommitsWhatAnAgentLeftAndSparesTheUsersCheckout) {
  // The appended line is the user's own uncommitted edit, which must outlast everything below.
  repo.Sh("mkdir -p a/b && echo .ignored > .gitignore && git add . && git commit -qm ignore && echo mine >> README");
  // With the Space in a subfolder, the agent has to start in the same subfolder of its worktree.
  space = repo.path() / "a/b";
  // The script leaves its arguments in an uncommitted file, makes a worktree with one commit of
  // its own, and makes a detached one under an ignored path. The first is committed for it, the
  // second is told in a note before the result, and the third goes unmentioned.
  const api::RunStatus status = FinishAgent(
      "printf %s \"$*\" > new; git worktree add -q -b own own; git -C own commit -q --allow-empty -m x; "
      "git worktree add -q --detach .ignored/tree; " +
          std::string(kSuccess),
      AgentRun("r", "orvane/x"));
  EXPECT_EQ(status.state(), api::RUN_STATE_SUCCEEDED) << status.error();
  EXPECT_EQ(status.result_text(), "agent committed to its own worktree: own (1 commits)\n\nall done");
  EXPECT_EQ(status.cwd(), Dir("r").main_worktree() / "a/b");
  EXPECT_EQ(status.agent_session_id(), "s1");
  EXPECT_EQ(status.commits_ahead(), 1u);
  EXPECT_EQ(repo.Sh("git show --name-only --format=%s orvane/x"),
            "claude: uncommitted changes left by the automation run r\n\na/b/new");
  EXPECT_THAT(repo.Sh("git show orvane/x:a/b/new"), HasSubstr("do it\n\n---\nRules for this automated run:"));

  EXPECT_EQ(FinishAgent(kSuccess, AgentRun("idle", "orvane/y")).commits_ahead(), 0u);
  repo.Sh("git branch mine");
  EXPECT_EQ(Finish(AgentRun("taken", "mine")).error(), "branch exists: mine");
  for (const char* id : {"r", "idle", "taken"}) runner.Cleanup(id);
  // Cleanup drops orvane/y, which gained no commit, and keeps orvane/x, which did. The branch
  // "mine" was there before the refused run and stays. One worktree is left, the user's checkout,
  // still with its edit.
  EXPECT_EQ(repo.Sh("git branch --format='%(refname:short)'; git worktree list | wc -l; git status -s"),
            "main\nmine\norvane/x\nown\n1\n M README");

  space = home.path();
  EXPECT_THAT(Finish(AgentRun("plain", "b")).error(), EndsWith(" is not a git repository: CHANGES_CODE needs git"));
}

TEST_F(RunnerTest, FailsWhenWorkCannotBeCommitted) {
  // The option --no-verify skips hooks but not signing, so the safety commit fails. Both programs
  // succeed by themselves; it is ApplyFinal that turns their runs into failures.
  BreakCommits();
  for (const api::RunStatus& status : {FinishAgent("touch new; " + std::string(kSuccess), AgentRun("r", "x")),
                                       Finish(ShellStep(1, "touch new", "y"))}) {
    EXPECT_EQ(status.state(), api::RUN_STATE_FAILED);
    EXPECT_THAT(status.error(), StartsWith("git commit -q --no-verify"));
  }
}

TEST_F(RunnerTest, MergesBranchesUntilOneConflicts) {
  // The step fails, yet its file is committed to `run`; the next step, on a branch of its own,
  // finds it there with ls.
  Finish(ShellStep(1, "touch shared; false", "run"));
  Finish(ShellStep(2, "ls shared && echo a > 'é f'", "run--a"));
  Finish(ShellStep(3, "echo b > 'é f'", "run--b"));
  Finish(ShellStep(4, "touch c", "run--c"));
  // Branches are merged in the order given. run--a goes in, run--b adds the same file with other
  // content and stops the merge, and run--c is not reached.
  const api::RunStatus status = runner.Start(MergeStep(5, "run", {"run--a", "run--b", "run--c"}));
  EXPECT_EQ(status.exit_code(), 1);
  EXPECT_EQ(status.error(), "merge conflict: run--b: é f");
  EXPECT_EQ(status.result_text(), "merged run--a into wt");
  // The commits of steps 1 and 2, and the merge commit.
  EXPECT_EQ(status.commits_ahead(), 3u);
  // An empty git status shows that the conflict left nothing behind in the worktree. Of the step
  // worktrees, wt-a has gone with its merge, while those of the unmerged branches remain.
  EXPECT_EQ(Finish(ShellStep(6, "git status -s; cat é*; ls ..", "run")).result_text(), "a\nrun.json\nwt\nwt-b\nwt-c");

  runner.Cleanup("wf");
  EXPECT_THAT(ListDir(home / "data/runs"), IsEmpty());
  // run--a was merged and its branch is gone; run--b and run--c still hold work found nowhere
  // else, so their branches outlive the cleanup.
  EXPECT_EQ(repo.Sh("git branch --format='%(refname:short)'; git worktree list | wc -l"),
            "main\nrun\nrun--b\nrun--c\n1");
}

TEST_F(RunnerTest, AMergeDestroysNothing) {
  Finish(ShellStep(1, "touch work; false", "run--a"));
  // Taken as a path, this name would lead from data/runs/wf/wt-a up through wf, runs and data to
  // the home, and from there into the user's repository. The merge must not remove what lies
  // there.
  EXPECT_EQ(runner.Start(MergeStep(2, "run", {"run--a/../../../../repo"})).state(), api::RUN_STATE_SUCCEEDED);
  EXPECT_TRUE(Exists(repo.path() / "README"));
  // Once commits fail, so does the merge, and the worktree and the branch that it was to take in
  // must both still be there.
  BreakCommits();
  EXPECT_THAT(runner.Start(MergeStep(3, "run", {"run--a"})).error(), StartsWith("git commit"));
  EXPECT_TRUE(Exists(Dir("wf").path() / "wt-a/work"));
  EXPECT_TRUE(Git().BranchExists(repo.path(), "run--a"));
}

TEST_F(RunnerTest, EndsWhatAProgramLeavesInItsGroup) {
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM too. The shell
  // itself ends at once, and the sleep is left alone in the group until SIGKILL.
  const pid_t leftover = ParseInt(Finish(ShellStep(1, "trap '' TERM; sleep 100 & echo $!")).result_text()).value();
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(leftover); }));
}

TEST_F(RunnerTest, StopEndsAGroupThatIgnoresTheRequest) {
  // Here the shell waits for its child, so the program itself is still running when the stop
  // comes.
  const pid_t child = ParseInt(StartUntilOutput(ShellStep(1, "trap '' TERM; sleep 100 & echo $!; wait"))).value();
  EXPECT_THAT([&] { runner.Start(ShellStep(1, "true")); },
              ThrowsCode(Code::kAlreadyExists, "run already exists: wf.1"));
  // Cleanup waits only for a run that was asked to stop; this one was not, so it is refused at
  // once.
  EXPECT_THAT([&] { runner.Cleanup("wf.1"); }, ThrowsCode(Code::kFailedPrecondition, "run is still running: wf.1"));
  runner.Stop("wf.1");
  EXPECT_EQ(runner.Status("wf.1").state(), api::RUN_STATE_RUNNING);  // while the group lives on
  // The fake clock stands still, so the Runner's own delayed kill cannot fire: the record and the
  // kill are the supervisor's work.
  ASSERT_TRUE(Eventually([&] { return Dir("wf.1").Exit().has_value(); }));
  EXPECT_EQ(Ended("wf.1").state(), api::RUN_STATE_CANCELLED);
  EXPECT_EQ(Dir("wf.1").Exit().value().signal, "killed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(child); }));
}

TEST_F(RunnerTest, KillsASupervisorThatIsStuck) {
  const pid_t program = ParseInt(StartUntilOutput(ShellStep(1, "echo $$; sleep 100"))).value();
  ::kill(ProcessRef::Read(Dir("wf.1").supervisor_pid()).pid, SIGSTOP);
  runner.Stop("wf.1");
  // The supervisor is suspended and cannot act on SIGTERM, which leaves the Runner's delayed kill.
  // Advancing before that task sleeps would start its delay from the later time, and it would not
  // wake. SIGKILL works on a suspended process too.
  ASSERT_TRUE(clock.WaitForSleepers());
  clock.Advance(7s);
  EXPECT_EQ(Ended("wf.1").state(), api::RUN_STATE_CANCELLED);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(program); }));
}

TEST_F(RunnerTest, AStopBeforeTheStartIsHeeded) {
  // A fresh run without a pid still counts as running, so Stop leaves its mark though there is no
  // supervisor to signal. The supervisor started by hand finds the mark and ends the run without
  // starting the program.
  const RunDir dir = Fabricate("r");
  runner.Stop("r");
  RunCommand(Patiently(),
             {{BuiltProgram("test-bin/run_supervisor"), "run-supervise", "--dir", dir.path(), "--", "true"}});
  EXPECT_EQ(dir.Exit().value().signal, "cancelled before start");
  EXPECT_FALSE(Exists(dir.out_log()));
}

TEST_F(RunnerTest, NoticesThatTheSupervisorIsGone) {
  Fabricate("starting", 10s);
  Fabricate("lost", 16s);
  // This pid is alive but is paired with an identity that is not its own, as when a number has
  // been given to another process. A pid file that names a process overrides the time to start, so
  // the run is lost at age 0.
  ProcessRef{::getpid(), "1"}.Write(Fabricate("recycled").supervisor_pid());
  EXPECT_EQ(runner.Status("starting").state(), api::RUN_STATE_RUNNING);
  EXPECT_EQ(runner.Status("lost").error(), "runner died");
  EXPECT_EQ(runner.Status("recycled").error(), "runner died");
}

// A daemon killed during a start after the record, before a supervisor took the run, left a start that ran nothing: it
// is unknown, the next start carries it on once a supervisor of it could no longer be coming, and one that comes later
// still leaves the run to the one that took it.
TEST_F(RunnerTest, CarriesOnAStartThatNoSupervisorTook) {
  // The output is appended, so a second execution would show as a second line.
  const std::string command = fmt::format("echo ran >>{}", home / "ran");
  const api::RunSpec spec = ShellStep(1, command);
  // At 10 s a supervisor of the interrupted start might still come: Status does not know the run
  // yet, but Start may not take its folder.
  const RunDir dir = Fabricate("wf.1", 10s);
  WriteFile(dir.start_note(), "");
  EXPECT_THAT([&] { runner.Status("wf.1"); }, ThrowsCode(Code::kNotFound, "run not found: wf.1"));
  EXPECT_THAT([&] { runner.Start(spec); }, ThrowsCode(Code::kAlreadyExists, "run already exists: wf.1"));

  // Now 16 s old, past the 15 s grace.
  clock.Advance(6s);
  EXPECT_EQ(Finish(spec).state(), api::RUN_STATE_SUCCEEDED);
  const std::string taken_by = ReadFile(dir.supervisor_pid());
  const RunResult late = RunCommand(Patiently(), {{BuiltProgram("test-bin/run_supervisor"), "run-supervise", "--dir",
                                                   dir.path(), "--", "sh", "-c", command}});
  EXPECT_TRUE(late.ok()) << late.err;
  EXPECT_EQ(ReadFile(home / "ran"), "ran\n");
  EXPECT_EQ(ReadFile(dir.supervisor_pid()), taken_by);
  EXPECT_EQ(runner.Status("wf.1").state(), api::RUN_STATE_SUCCEEDED);
  EXPECT_FALSE(Exists(dir.start_note()));
  EXPECT_THAT([&] { runner.Start(spec); }, ThrowsCode(Code::kAlreadyExists, "run already exists: wf.1"));
}

TEST_F(RunnerTest, ARunHeldForLostStaysSoThoughItsSupervisorComesLate) {
  const RunDir dir = Fabricate("lost", 16s);
  // This answer also puts a pid file that names no process into the folder. The late supervisor
  // finds the run taken and goes without error, running nothing and writing no record.
  EXPECT_EQ(runner.Status("lost").error(), "runner died");
  const RunResult late = RunCommand(Patiently(), {{BuiltProgram("test-bin/run_supervisor"), "run-supervise", "--dir",
                                                   dir.path(), "--", "touch", home / "ran"}});
  EXPECT_TRUE(late.ok()) << late.err;
  EXPECT_FALSE(Exists(home / "ran"));
  EXPECT_FALSE(dir.Exit());
  EXPECT_EQ(runner.Status("lost").error(), "runner died");
}

// It ended when it last showed a sign of life, and not when it was found lost and taken in its supervisor's stead.
TEST_F(RunnerTest, ARunHeldForLostEndedWhenItWasLastSeen) {
  const RunDir dir = Fabricate("lost", 16s);
  WriteFile(dir.run_log(), "");
  // File times come from the real clock, so the fake one is of no use here. Rounding down to a
  // whole second lets the time pass through tv_sec unchanged.
  const int64_t seen_at_ms = (NowMs() / 1000 - 3600) * 1000;
  const timespec seen_at{.tv_sec = seen_at_ms / 1000}, times[2] = {seen_at, seen_at};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.run_log().c_str(), times, 0), 0);
  EXPECT_EQ(runner.Status("lost").finished_at_ms(), seen_at_ms);
  EXPECT_TRUE(Exists(dir.supervisor_pid()));
  // The first call wrote a pid file, which is newer than run.log. LastModifiedMs passes over one
  // that names no process, so the answer stays the same.
  EXPECT_EQ(runner.Status("lost").finished_at_ms(), seen_at_ms);
}

// The output marks an error, so even exit code 0 gives a failed run. Host sleep is blamed for a
// lost connection but not for a rejected key, though both runs slept for 30 s.
TEST_F(RunnerTest, ExplainsAnAgentsFailure) {
  const struct {
    const char* result;
    ExitRecord exit;
    const char *error, *kind;
  } cases[] = {
      {"Invalid API key", {.exit_code = 0}, "Invalid API key", "auth"},
      {"Invalid API key", {.exit_code = 1, .sleep_ms = 30000}, "Invalid API key", "auth"},
      {"connection reset", {.exit_code = 1, .sleep_ms = 30000}, "interrupted by host sleep: connection reset", ""},
      {"", {.exit_code = 1}, "agent reported an error", ""},
      {"API Error: Request rejected (429) · rate limited",
       {.exit_code = 1},
       "API Error: Request rejected (429) · rate limited",
       "infra"},
  };
  for (const auto& c : cases) {
    Fabricate("r").WriteExit(c.exit);
    WriteFile(Dir("r").out_log(),
              fmt::format(R"({{"type":"result","subtype":"success","is_error":true,"result":"{}"}})", c.result));
    const api::RunStatus status = runner.Status("r");
    EXPECT_EQ(status.state(), api::RUN_STATE_FAILED);
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(status.error_kind(), c.kind);
  }
}

TEST_F(RunnerTest, FollowsAnAgentsActivity) {
  const RunDir dir = Fabricate("r", 75s);
  // The test's own process stands in as supervisor, so the run counts as running throughout.
  ProcessRef::Of(::getpid()).Write(dir.supervisor_pid());
  const std::string line = std::string(kToolCall) + "\n";
  // A line cut off after 30 characters is no call yet; it counts once the rest of it has arrived.
  home.Append(dir.out_log(), line.substr(0, 30));
  EXPECT_EQ(runner.Status("r").tool_calls(), 0u);
  home.Append(dir.out_log(), line.substr(30) + Join(Strings(60, line), ""));
  home.Append(dir.run_log(), "warning\n");
  const api::RunStatus status = runner.Status("r", 100000);
  EXPECT_EQ(status.tool_calls(), 61u);
  EXPECT_THAT(status.activity(), HasSubstr("make"));
  // There were 1 + 60 calls, but the log shows the latest 60. Each is stamped 1:15, the 75 s since
  // the start on a clock that stands still.
  EXPECT_EQ(status.log_tail(),
            Join(Strings(60, "[1:15] " + status.activity() + "\n"), "") + "--- stderr ---\nwarning\n");
}

TEST_F(RunnerTest, SweepsOldRuns) {
  // Eight days is past the 7 that runs are kept. ".hidden" stays all the same, because a run id
  // must begin with a letter or digit.
  for (const char* id : {"old", "window", ".hidden"}) Fabricate(id, 8 * 24h);
  Fabricate("recent", 6 * 24h);
  // Old enough to go, but its supervisor is this live process, so its cleanup is refused and the
  // sweep moves on.
  ProcessRef::Of(::getpid()).Write(Fabricate("running", 8 * 24h).supervisor_pid());
  // A folder with neither meta.json nor scrollback goes with its run, while one with a scrollback
  // belongs to a window and is kept though the run goes.
  home.Write("data/sessions/old/request", "");
  home.Write("data/sessions/window/scrollback.log", "");
  runner.SweepEvery(1h);
  ASSERT_TRUE(clock.WaitForSleepers());
  clock.Advance(60s);
  // The task sleeps again only after its sweep is over, so a new sleeper means that the folders
  // can be checked.
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_EQ(repo.Sh("cd ../data; echo $(ls -A runs) / $(ls sessions)"), ".hidden recent running / window");
}

}  // namespace
}  // namespace orvane::runs
