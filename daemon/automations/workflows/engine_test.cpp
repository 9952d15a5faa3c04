/*
 * Drives whole workflow runs through the service against a fake node, hub and clock, and checks
 * the standings that a user would see. A test adds a spec, starts it and polls, then reports step
 * results by id, which is the run's id with a dot and the step's number. Time moves only when a
 * test advances it, so waits, retries and time limits can be checked to the minute.
 */
#include "automations/testing/fixture.h"
#include "automations/workflows/planning.h"

namespace orvane::automations {
namespace {

// `steps` lands inside a YAML flow mapping, so its entries are separated by commas, while `more`
// is added as top-level lines. Doubled braces are fmt's escape for single ones.
std::string scenario(const std::string& name, const std::string& steps, const std::string& more = "") {
  return fmt::format("name: {}\nroles: {{main: {{agent: claude}}}}\ngraph: {{steps: {{{}}}}}\n{}\n", name, steps, more);
}

std::string caller(const std::string& name, const std::string& callee, const std::string& more = "") {
  return scenario(name, fmt::format("go: {{call: {{automation: {}}}}}", callee), more);
}

// The agent's output becomes `idea`, which the shell step echoes, so the second command shows what
// the first step passed on. The one-minute timeout on `say` is what the timeout case below runs
// into.
constexpr char kAskThenEcho[] = R"(ask: {agent: {role: main, prompt: Think, output_variable: idea}, next: say},
                                   say: {shell: {run: 'echo {{idea}} {{sys.trigger}}'}, timeout_minutes: 1})";

class WorkflowTest : public ServiceTest {
 protected:
  // Its first steps are on the node when this returns.
  std::string begin(const std::string& spec) {
    const std::string run_id = Start(Add(spec));
    Poll();
    return run_id;
  }
  Strings stepsOf(const std::string& run_id) { return StepStandings(RunOf(run_id)); }
};

TEST_F(WorkflowTest, RunsItsFrozenSpecStepByStepAcrossRestarts) {
  const std::string id = Add(scenario("Two", kAskThenEcho)), run_id = Start(id);
  // Replaces the automation's spec after the run has started; the run must still go through `ask`
  // and `say`, not `other`.
  Save(TextProto("id: '{}' spec: {}", id, Quote(scenario("Two", "other: {shell: {run: x}}"))));
  Poll(2);
  node.Report(run_id + ".1", Running("Reading"));
  parts().live.Poll(ctx);
  EXPECT_EQ(events.Lock()->back().step().activity(), "Reading");

  api::RunStatus thought = Succeeded("plan");
  thought.set_cost_usd(0.5);
  thought.set_agent_session_id("conversation");
  Restart();
  Report(run_id + ".1", thought);
  EXPECT_EQ(RunOf(run_id).cost_usd(), 0.5);
  EXPECT_EQ(RunOf(run_id).active_steps(0).path(), "say");
  // The quotes around the substituted values are stripped, to compare the words alone: `plan` from
  // the agent and `manual` from the trigger.
  EXPECT_EQ(ReplaceAll(node.started().at(1).command(), "'", ""), "echo plan manual");

  Report(run_id + ".2", Succeeded("said"));
  const auto got = service->GetRun(ctx, TextProto("id: '{0}' step_id: '{0}.2'", run_id));
  EXPECT_THAT(StepStandings(got.run()), ElementsAre("ask SUCCEEDED", "say SUCCEEDED"));
  // The run's output stays that of the agent step, though the shell step after it reported `said`.
  EXPECT_EQ(got.run().output(), "plan");
  EXPECT_EQ(got.run().cost_usd(), 0.5);
  EXPECT_EQ(got.run().agent_session_id(), "conversation");
  EXPECT_EQ(got.log_tail(), "the log of " + run_id + ".2");
  EXPECT_THAT(node.cleaned(), ElementsAre(run_id));
  // Two starts for two steps: neither the restart nor the extra polls launched one again.
  EXPECT_THAT(node.started(), SizeIs(2));
}

TEST_F(WorkflowTest, BadInputsRefuseAStartButAreRecordedForATimedFire) {
  const std::string id =
      Add(scenario("Typed", "s: {shell: {run: x}}", R"(inputs: [{name: n, type: number, required: true}]
triggers: [{cron: {expr: '0 * * * *'}, inputs: {n: '1'}}, {cron: {expr: '30 * * * *'}, inputs: {n: '2'}}])"));
  // No save accepts this, but an older file may hold it.
  Record record = parts().core.RequireAutomation(id);
  // Only the trigger on the hour changes, since `'1'` occurs once in the spec; the one at half
  // past keeps its valid `'2'`.
  record.automation.set_spec(ReplaceAll(record.automation.spec(), "'1'", "many"));
  parts().store.automations.Put(record);
  // A manual start gives no inputs at all, so it fails on the missing `n` and leaves no run, as
  // the three standings below show.
  EXPECT_THAT([&] { Start(id); }, ThrowsCode(Code::kInvalidArgument, R"(input "n" is required)"));
  for (int fire = 0; fire < 3; ++fire) {
    clock.Advance(30min);
    Tick();
  }
  // Oldest first: the fire at half past runs with 2, the one on the hour fails on `many`, and the
  // next at half past is skipped because the first is still running.
  EXPECT_THAT(StandingsOf(id),
              ElementsAre("RUNNING", R"(FAILED: inputs: input "n": want a number)", "SKIPPED: already running"));
  EXPECT_EQ(RunsOf(id)[0].inputs().at("n"), "2");
}

TEST_F(WorkflowTest, StepsShareSlotsWithAllOtherRuns) {
  const std::string wide = begin(scenario("Wide", R"(each: {loop: {iteration: {source_variable: all, item_variable: it},
      concurrency: 8, body: {steps: {s: {shell: {run: x}}}}}})",
                                          "inputs: [{name: all, default_value: '[1,2,3,4,5]'}]"));
  // The loop would allow eight at once, but four of the five items fill the shell slots and the
  // fifth waits. The end of one lets it start, and the reason for waiting goes away.
  EXPECT_EQ(StandingOf(wide), "RUNNING: shell slots 4/4");
  Report(wide + ".1", Succeeded());
  EXPECT_EQ(StandingOf(wide), "RUNNING");
  EXPECT_EQ(RunOf(wide).controls(0).kind(), "loop");

  // One plain run and one workflow step take the two agent slots together. With none left, a
  // workflow is running while its step waits, whereas a plain run stays queued.
  Start(Add(OneStep("Single")));
  begin(scenario("First", kAskThenEcho));
  EXPECT_EQ(StandingOf(begin(scenario("Second", kAskThenEcho))), "RUNNING: agent slots 2/2");
  EXPECT_EQ(StandingOf(Start(Add(OneStep("Late")))), "QUEUED: agent slots 2/2");
}

TEST_F(WorkflowTest, AnAgentStepWaitsOutWhatEndsInTime) {
  // The limit resets only after the run's time limit, so waiting is hopeless and the step fails at
  // once.
  hub.SetLimit(api::LIMIT_KIND_WEEKLY, 90, clock.Now() + 121min);
  EXPECT_THAT(stepsOf(begin(scenario("Hopeless", kAskThenEcho))),
              ElementsAre("ask FAILED: limit: weekly 90%; it resets after this run's time limit"));
  // Five minutes is within the ten that this run has, so here the step waits.
  hub.SetLimit(api::LIMIT_KIND_WEEKLY, 90, clock.Now() + 5min);
  const std::string run_id = begin(scenario("Patient", kAskThenEcho, "limits: {timeout_minutes: 10}"));
  EXPECT_EQ(StandingOf(run_id), "RUNNING: limit: weekly 90%");
  clock.Advance(5min);
  Poll();
  // A failure of kind `infra` is tried again after a pause. The retry is a new step, hence the
  // `.2` below.
  Report(run_id + ".1", Failed("reset", "infra"));
  EXPECT_EQ(StandingOf(run_id), "RUNNING: retry in 60s after a network error");
  clock.Advance(1min);
  Poll();
  Report(run_id + ".2", Failed("out", "quota"));
  EXPECT_EQ(StandingOf(run_id), "RUNNING: quota: claude until 12:36");

  // Neither the wait for quota nor the sleep within it counts against its ten minutes, and they are not counted twice.
  SleepHost(20min);
  // The run has used six minutes by 12:06, when the quota wait begins. Twenty minutes of sleep and
  // these ten bring the clock to 12:36, where the wait ends and step `.3` starts. Three minutes
  // more make nine, and the last one makes ten. Were the sleep subtracted a second time, the run
  // would not time out here.
  clock.Advance(10min);
  Poll();
  clock.Advance(3min);
  Poll();
  EXPECT_EQ(StandingOf(run_id), "RUNNING");
  clock.Advance(1min);
  Poll();
  EXPECT_EQ(StandingOf(run_id), "FAILED: timeout");
  EXPECT_THAT(node.stopped(), ElementsAre(run_id + ".3"));
}

TEST_F(WorkflowTest, AStepFailsWhenItsNodeDoes) {
  // An unreachable node says nothing about the step, so it stays running, unlike one that the node
  // has lost. That case comes last because `down` stays set until it is cleared after the loop.
  const std::pair<std::function<void(const std::string&)>, const char*> cases[] = {
      {[&](const std::string& step) { node.Lose(step); }, "say FAILED: lost on the node"},
      {[&](const std::string&) { clock.Advance(1min); }, "say FAILED: timeout"},
      {[&](const std::string&) { node.down = true; }, "say RUNNING"},
  };
  for (const auto& [mishap, standing] : cases) {
    const std::string run_id = begin(scenario("Two", kAskThenEcho));
    Report(run_id + ".1", Succeeded());
    mishap(run_id + ".2");
    Poll();
    EXPECT_EQ(stepsOf(run_id).at(1), standing);
  }
  node.down = false;
  const std::string run_id = begin(scenario("Moving", kAskThenEcho));
  // The first step tied the run to its node, so the second fails before its launch instead of
  // running where the worktrees are not.
  hub.node_id = "server";
  Report(run_id + ".1", Succeeded());
  EXPECT_EQ(stepsOf(run_id).at(1), "say FAILED: the Space moved to another node during the run");
}

// The daemon's end cuts a start short after its mark: the node may have it, so it is made again under its own id.
TEST_F(WorkflowTest, AStepWhoseLaunchWasCutShortStartsAgainUnderItsOwnId) {
  // In both cases exactly one start may be recorded, always as `.1`. A node that has the step is
  // just polled, and one that has no record of it is sent the same step again.
  for (const bool reached_the_node : {false, true}) {
    SCOPED_TRACE(reached_the_node);
    const size_t before = node.started().size();
    const std::string run_id = Start(Add(scenario(reached_the_node ? "Reached" : "Cut", kAskThenEcho)));
    CancelScope daemon;
    bool cut = false;
    node.before_start = [&](const auto& spec) {
      // The flag is set before anything else, so the nested StartRun below passes through this
      // hook and is recorded.
      if (std::exchange(cut, true)) return;
      api::StartRunRequest request;
      *request.mutable_spec() = spec;
      if (reached_the_node) node.StartRun(ctx, request);
      daemon.Cancel();
      throw daemon.context().Err();
    };
    parts().Poll(daemon);
    Settle();
    node.before_start = nullptr;
    Poll(2);
    // Polled on both sides of a three-minute gap, so that neither an early look nor a late one
    // makes a second start.
    clock.Advance(180s);
    Poll(2);
    const auto started = node.started();
    ASSERT_THAT(started, SizeIs(before + 1));
    EXPECT_EQ(started.back().run_id(), run_id + ".1");
    EXPECT_THAT(stepsOf(run_id), ElementsAre("ask RUNNING"));
  }
}

// Without its mark a start that reached the node would be planned again under another id.
TEST_F(WorkflowTest, AStepWhoseMarkCannotBeStoredIsNotStarted) {
  // A second connection to the service's own database plants a trigger that fails each update of
  // `dispatched`. Inserting and deleting rows still works, so the step can be logged, dropped and
  // planned again.
  sqlite::Database db(home / "automations.sqlite");
  db.Script(R"(CREATE TRIGGER no_mark BEFORE UPDATE OF dispatched ON run_steps
               BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;)");
  const std::string run_id = Start(Add(scenario("Two", kAskThenEcho)));
  Poll(2);
  clock.Advance(180s);
  Poll(2);
  EXPECT_THAT(node.started(), IsEmpty());
  db.Script("DROP TRIGGER no_mark");
  clock.Advance(180s);
  // Two polls are needed: the first drops the overdue row but still plans with it as running, and
  // the second plans the step anew.
  Poll(2);
  ASSERT_THAT(node.started(), SizeIs(1));
  EXPECT_THAT(stepsOf(run_id), ElementsAre("ask RUNNING"));
}

TEST_F(WorkflowTest, DrainingLetsTheRunningStepFinish) {
  const std::string run_id = begin(scenario("Two", kAskThenEcho, "mode: changes_code"));
  const auto drain = [&](const std::string& id) { service->DrainRun(ctx, TextProto("id: '{}'", id)); };
  drain(run_id);
  EXPECT_TRUE(events.Lock()->back().run().draining());
  Report(run_id + ".1", Succeeded());
  // `say` never starts, yet the run succeeds. In this mode the reason also tells that there were
  // no changes.
  EXPECT_EQ(StandingOf(run_id), "SUCCEEDED: stopped by the user: finished what was running · no changes");
  EXPECT_THAT([&] { drain(run_id); }, ThrowsCode(Code::kFailedPrecondition, "is not running"));
  EXPECT_THAT([&] { drain(Start(Add(OneStep("Single")))); }, ThrowsText("cancel it instead"));
}

TEST_F(WorkflowTest, ACallWorksOnItsCallersBranchAndItsCommitsAreDelivered) {
  const std::string callee = Add(OneStep("Mend"));
  node.script = [](const auto&) { return Succeeded("mended", 2); };
  const api::Run run = RunToEnd(begin(caller("Outer", "Mend", "mode: changes_code")));
  EXPECT_EQ(Standing(run), "SUCCEEDED");
  // The two commits pass from the child run to the call step and on to the caller, which makes the
  // only delivery.
  EXPECT_EQ(run.commits(), 2);
  EXPECT_EQ(run.steps(0).output(), "mended");
  EXPECT_THAT(deliveries.Copy(), SizeIs(1));
  EXPECT_EQ(RunsOf(callee).at(0).caller(), "call from " + run.id());
  EXPECT_EQ(node.started().at(0).branch(), run.branch());
  EXPECT_EQ(node.started().at(0).root_run_id(), run.id());
  // A run with a parent gets a prefix of its own in place of the planned one, which keeps its
  // worktrees apart from the caller's; the suffix stays.
  EXPECT_THAT(WorktreeName({TextProto("id: 'r' parent_run_id: 'p'")}, "p1a2b3c4d-fix"),
              ::testing::MatchesRegex("c[0-9a-f]{8}-fix"));
}

TEST_F(WorkflowTest, RefusesCallsThatCannotBeMade) {
  // `Back` is added before `Loop` exists: a callee's name is looked up only when the call starts.
  for (const std::string& spec : {OneStep("Twin"), OneStep("Twin"), caller("Back", "Loop"), caller("D1", "D2"),
                                  caller("D2", "D3"), caller("D3", "D4"), OneStep("D4")}) {
    Add(spec);
  }
  const struct {
    const char *name, *callee, *error;
  } cases[] = {{"A", "Nobody", R"(automation "Nobody" not found in this Space)"},
               {"B", "Twin", R"(automation name "Twin" is ambiguous: 2 automations)"},
               {"Loop", "Back", R"(call cycle through "Loop")"},
               {"D0", "D1", "call depth is above 3"}};
  for (const auto& c : cases) {
    // The refusal may come several calls down. D3 is refused D4, and the error travels up through
    // each failed call to D0, so only part of the text is matched.
    EXPECT_THAT(Standing(RunToEnd(begin(caller(c.name, c.callee)))), AllOf(StartsWith("FAILED"), HasSubstr(c.error)));
  }
}

TEST_F(WorkflowTest, CancellingReachesTheStepsOfCalledRuns) {
  const std::string inner = Add(OneStep("Inner")), run_id = begin(caller("Outer", "Inner"));
  // The poll in `begin` admits the inner run; this one starts its step on the node, so that there
  // is something to stop.
  Poll();
  service->CancelRun(ctx, TextProto("id: '{}'", run_id));
  EXPECT_THAT(stepsOf(run_id), ElementsAre("go CANCELLED: cancelled"));
  EXPECT_THAT(StandingsOf(inner), ElementsAre("CANCELLED: cancelled"));
  EXPECT_THAT(node.stopped(), ElementsAre(RunsOf(inner)[0].id() + ".1"));

  // Cancels the run in the middle of a launch, after the check that it is still going and before
  // the node has the step. The launch has to notice this once the node answers, and stop the step
  // itself.
  node.before_start = [&](const api::RunSpec& spec) {
    service->CancelRun(ctx, TextProto("id: '{}'", spec.root_run_id()));
  };
  const std::string racing = begin(scenario("Racing", kAskThenEcho));
  EXPECT_EQ(node.stopped().back(), racing + ".1");
}

}  // namespace
}  // namespace orvane::automations
