/*
 * Plays whole single runs against the service with a fake node, hub and clock. A test starts an
 * automation, reports what the node would say, moves the clock, polls, and compares each run's
 * state and note, written "STATE: note". Times in the expected notes count from 12:00, where the
 * fixture's clock stands at the start. A restart in mid-test shows that what follows rests on the
 * store and not on memory.
 */
#include "automations/testing/fixture.h"

namespace orvane::automations {
namespace {

class SingleRunTest : public ServiceTest {
 protected:
  void cancel(const std::string& run_id) {
    service->CancelRun(ctx, TextProto("id: '{}'", run_id));
    Settle();
  }
  // Needs at least one run of `id`, since back() of an empty list is undefined. It reads the list
  // anew at each call, so after a retry it names the new attempt.
  std::string latest() { return RunsOf(id).back().id(); }

  const std::string id = Add(OneStep("Review"));
};

TEST_F(SingleRunTest, RunsOnTheNodeAndKeepsResultAndLog) {
  const std::string run_id = Start(id);
  EXPECT_EQ(node.started().at(0).prompt(), "Look around");
  // A start while the automation is busy does not throw. It leaves a run of its own that ends at
  // once as skipped.
  EXPECT_EQ(StandingOf(Start(id)), "SKIPPED: already running");
  // Inputs that the automation does not take are refused with an error instead. They are passed as
  // b, a and must be named in sorted order.
  EXPECT_THAT(
      [&] {
        Start(id, {{"b", ""}, {"a", ""}});
      },
      ThrowsCode(Code::kInvalidArgument, "takes no inputs (got a, b)"));
  EXPECT_TRUE(service->ActiveOn("local"));

  node.Report(run_id, Running("Reading"));
  const size_t before = events.Lock()->size();
  parts().live.Poll(ctx);
  parts().live.Poll(ctx);
  // Two polls, one event: the second poll finds the same activity and must stay silent.
  EXPECT_EQ(events.Lock()->size(), before + 1);
  EXPECT_EQ(events.Lock()->back().run().active_steps(0).activity(), "Reading");

  Restart();
  // The last letter takes two bytes in UTF-8, so the text has 4097 bytes and byte 4096 falls
  // inside that letter. The result text must drop the letter whole rather than keep half of it,
  // while the output still ends with it.
  Report(run_id, Succeeded(std::string(4095, 'x') + "ж"));
  const auto got = service->GetRun(ctx, TextProto("id: '{}'", run_id));
  EXPECT_EQ(Standing(got.run()), "SUCCEEDED");
  EXPECT_EQ(got.run().caller(), "user");
  EXPECT_THAT(got.run().result_text(), EndsWith("x…"));
  EXPECT_THAT(got.run().output(), EndsWith("ж"));
  EXPECT_THAT(node.cleaned(), ElementsAre(run_id));
  EXPECT_EQ(got.log_tail(), "the log of " + run_id);
  EXPECT_FALSE(service->Active());
}

TEST_F(SingleRunTest, WaitsForASlotOldestFirst) {
  Strings runs;
  // Five automations rather than five runs of one, because a second run of a busy automation would
  // be skipped, not queued. A and B take the two slots.
  for (const char* name : {"A", "B", "C", "D", "E"}) runs.push_back(Start(Add(OneStep(name))));
  EXPECT_EQ(StandingOf(runs[2]), "QUEUED: agent slots 2/2");
  Report(runs[0], Succeeded());
  EXPECT_EQ(StandingOf(runs[2]), "RUNNING");

  // The sleep comes while D waits for a slot. Its reason to wait must then be the recent wake,
  // which three minutes later no longer holds.
  SleepHost(1min);
  Poll();
  EXPECT_EQ(StandingOf(runs[3]), "QUEUED: waiting after system wake");
  clock.Advance(3min);
  EXPECT_THAT([&] { service->SetAutomationSettings(ctx, TextProto("settings {max_agents: 9}")); },
              ThrowsText("at most 8"));
  // Raising the limit must start D by itself, with no poll in between. B, C and D then fill the
  // three slots.
  service->SetAutomationSettings(ctx, TextProto("settings {max_agents: 3}"));
  EXPECT_EQ(StandingOf(runs[3]), "RUNNING");
  // Launches go on in the background, so D's is given time to end before the restart can cut it
  // short.
  Settle();
  Restart();
  Poll();
  EXPECT_EQ(StandingOf(runs[4]), "QUEUED: agent slots 3/3");
  // A, B, C and D, once each: the restart has neither launched a running agent again nor forgotten
  // that its slot is taken.
  EXPECT_THAT(node.started(), SizeIs(4));
}

// A call whose caller gave up while it waited may come after a later one, which it must not undo, on disk or in memory.
TEST_F(SingleRunTest, LeavesTheSettingsAloneForACallerThatGaveUp) {
  service->SetAutomationSettings(ctx, TextProto("settings {max_agents: 3}"));
  // The deadline passed a second ago, so the caller has already given up when the call begins.
  const Context gone = Context().WithDeadline(MonotonicNow() - 1s);
  EXPECT_THROW(service->SetAutomationSettings(gone, TextProto("settings {max_agents: 5}")), Error);
  EXPECT_EQ(service->GetAutomationSettings(ctx, {}).settings().max_agents(), 3);
  Restart();
  EXPECT_EQ(service->GetAutomationSettings(ctx, {}).settings().max_agents(), 3);
}

// The cases cover a weekly limit that skips, a session limit just too low to matter, one whose
// reset time has passed, a kind that holds nothing back, and a session limit that queues. The note
// rounds the percentage, so 91.6 reads 92%.
TEST_F(SingleRunTest, HeedsUsageLimits) {
  const struct {
    api::LimitKind kind;
    double percent;
    Duration resets_in;
    const char* standing;
  } cases[] = {{api::LIMIT_KIND_WEEKLY, 85, 72h, "SKIPPED: limit: weekly 85%"},
               {api::LIMIT_KIND_SESSION, 79.9, 1h, "RUNNING"},
               {api::LIMIT_KIND_SESSION, 99, -1s, "RUNNING"},
               {api::LIMIT_KIND_MONTHLY, 99, 1h, "RUNNING"},
               {api::LIMIT_KIND_SESSION, 91.6, 4h, "QUEUED: limit: session 92%"}};
  for (const auto& c : cases) {
    // Ends the run that the previous case left, or this start would be skipped as already running.
    service->CancelWorkspace("space");
    Settle();
    hub.SetLimit(c.kind, c.percent, clock.Now() + c.resets_in);
    EXPECT_EQ(StandingOf(Start(id)), c.standing);
  }
  // The clock now stands exactly at the reset time, and at that moment the limit must no longer
  // hold.
  clock.Advance(4h);
  Poll();
  EXPECT_EQ(StandingOf(latest()), "RUNNING");
}

// Makes one run for each way of not starting. A run that the node lost or refused has failed,
// while one that found no node to run on is skipped.
TEST_F(SingleRunTest, SaysWhyItCouldNotStartOrWasLost) {
  node.Lose(Start(id));
  Poll();
  node.before_start = [](const auto&) { throw Error(Code::kInvalidArgument, "invalid run spec"); };
  Start(id);
  node.before_start = nullptr;
  node.down = true;
  Start(id);
  // The node is still down here, but without a node id the start ends earlier, with the note about
  // the VM.
  hub.node_id = "";
  Start(id);
  EXPECT_THAT(StandingsOf(id),
              ElementsAre("FAILED: lost: the node has no record of this run", "FAILED: start: invalid run spec",
                          "SKIPPED: node unavailable", "SKIPPED: node unavailable: the VM did not start"));
}

// Cuts a launch at its worst moment: the node has recorded the start, but the hub is shut down
// before it hears so. After the restart the run goes on under the same id, so the node must still
// count one start.
TEST_F(SingleRunTest, ALaunchThatTheShutdownCutShortIsMadeAgainWithoutASecondAgent) {
  auto admitted = parts().admission.Admit(parts().core.RequireAutomation(id), {.trigger = api::RUN_TRIGGER_MANUAL});
  const std::string run_id = admitted->run.id();
  CancelScope daemon;
  node.before_start = [&](const api::RunSpec& spec) {
    // The hook's own StartRun call may come back through this hook. By then the scope is
    // cancelled, so the inner call returns here and the start is recorded instead of recursing
    // without end.
    if (daemon.context().Done()) return;
    daemon.Cancel();
    node.StartRun(ctx, TextProto("spec {{run_id: '{}'}}", spec.run_id()));
    throw daemon.context().Err();
  };
  parts().launcher.Launch(daemon, admitted->run, Get(id));
  admitted.reset();
  Restart();
  Poll();
  Report(run_id, Succeeded());
  EXPECT_THAT(StandingsOf(id), ElementsAre("SUCCEEDED"));
  EXPECT_THAT(node.started(), SizeIs(1));
}

// Ten minutes pass, six of them asleep. If sleep counted, the run would already be past its limit
// of five.
TEST_F(SingleRunTest, TimesOutWithoutCountingHostSleep) {
  const std::string run_id = Start(Add(OneStep("Brief", "limits: {timeout_minutes: 5}")));
  SleepHost(6min);
  clock.Advance(4min);
  Poll();
  EXPECT_EQ(StandingOf(run_id), "RUNNING");
  // Awake time is now exactly five minutes. A run is left alone only while it is below its limit,
  // so this poll stops it on the node and fails it.
  clock.Advance(1min);
  Poll();
  EXPECT_EQ(StandingOf(run_id), "FAILED: timeout");
  EXPECT_THAT(node.stopped(), ElementsAre(run_id));
}

TEST_F(SingleRunTest, CancellingStopsTheAgentWhereverTheLaunchHasGot) {
  // Listed as queued, launched before its turn comes.
  service->SetAutomationSettings(ctx, TextProto("settings {max_agents: 1}"));
  // The declarators are initialised from left to right, so the first run takes the only slot and
  // the second has to wait.
  const std::string first = Start(Add(OneStep("First"))), queued = Start(id);
  EXPECT_THAT(StandingOf(queued), StartsWith("QUEUED"));
  // While the first run is being stopped, a second slot opens and the queued run launches. The
  // cancellation listed it as queued, yet must stop it on the node too. The hook acts for the
  // first run only, as it is called for the other stop as well.
  node.before_stop = [&](const std::string& stopped) {
    if (stopped != first) return;
    service->SetAutomationSettings(ctx, TextProto("settings {max_agents: 2}"));
    Settle();
  };
  service->CancelWorkspace("space");
  Settle();
  node.before_stop = nullptr;
  EXPECT_THAT(node.stopped(), ElementsAre(first, queued));

  // Cancelled before the node has heard of it.
  node.before_start = [&](const api::RunSpec& spec) { cancel(spec.run_id()); };
  // The cancellation arrives inside the start request itself. The launch still has to end with a
  // stop, or the agent would work on for a cancelled run.
  const std::string racing = Start(id);
  EXPECT_EQ(node.stopped().back(), racing);
  node.before_start = nullptr;

  Start(id);
  node.down = true;
  cancel(latest());
  // Cancelling a run that has already ended must change neither its state nor its note.
  cancel(latest());
  EXPECT_THAT(StandingsOf(id), ElementsAre("CANCELLED: cancelled", "CANCELLED: cancelled",
                                           "CANCELLED: cancelled; stop not confirmed: connection refused"));
  // The node is still down, so the end of the log has to come from the hub's own reading of the
  // file.
  EXPECT_EQ(service->GetRun(ctx, TextProto("id: '{}'", latest())).log_tail(), "the hub read /logs/" + latest());
}

// The attempts start at 12:00, 12:01 and 12:02. The first two failures name the next attempt, and
// the third has none to name.
TEST_F(SingleRunTest, ANetworkFailureIsRetriedTwiceAfterAMinute) {
  Report(Start(id), Failed("reset", "infra"));
  // The time of the retry must outlive the hub, so it has to come from the store.
  Restart();
  clock.Advance(59s);
  Poll();
  EXPECT_EQ(StandingOf(latest()), "QUEUED: retry at 12:01:00");
  for (const Duration wait : {1s, 60s}) {
    clock.Advance(wait);
    Poll();
    Report(latest(), Failed("reset", "infra"));
  }
  EXPECT_THAT(StandingsOf(id), ElementsAre("FAILED: reset — network error, retry 2 at 12:01",
                                           "FAILED: reset — network error, retry 3 at 12:02", "FAILED: reset"));
  // Three runs have failed, but only the last one, after which nothing more is tried, asks for the
  // user's attention.
  EXPECT_EQ(service->ListAutomations(ctx, TextProto("workspace_id: 'space'")).inbox_unread(), 1);
}

// A model's API that refuses calls for their rate is retried as a network failure is, and its note says which it was.
TEST_F(SingleRunTest, ARateLimitIsRetriedUnderItsOwnName) {
  for (const char* refusal : {"API Error: Request rejected (429) · slow down", "rate_limit_error"}) {
    // The length of the refusal only tells the two names apart: the second automation is "Refused
    // 16".
    const std::string refused = Add(OneStep(fmt::format("Refused {}", std::strlen(refusal))));
    Report(Start(refused), Failed(refusal, "infra"));
    EXPECT_THAT(StandingsOf(refused), ElementsAre(fmt::format("FAILED: {} — rate limit, retry 2 at 12:01", refusal),
                                                  "QUEUED: retry at 12:01:00"));
  }
}

// The spec's one step says how many attempts a network failure gets, and the pause before each next one.
TEST_F(SingleRunTest, ANetworkFailureIsRetriedAsItsStepSays) {
  const auto stepRetrying = [&](const std::string& name, const std::string& retry) {
    return Add(
        fmt::format("name: {}\nmode: read_only\nroles: {{main: {{agent: claude}}}}\ngraph:\n  steps:\n"
                    "    main:\n      agent: {{role: main, prompt: Look}}\n      retry: {}\n",
                    name, retry));
  };
  // One attempt in all means no retry, even for a failure that would otherwise get one. Two
  // minutes later there is still a single run.
  const std::string once = stepRetrying("Once", "{max_attempts: 1}");
  Report(Start(once), Failed("rate_limit_error", "infra"));
  clock.Advance(2min);
  Poll();
  EXPECT_THAT(StandingsOf(once), ElementsAre("FAILED: rate_limit_error"));

  const std::string paced = stepRetrying("Paced", "{max_attempts: 2, backoff_seconds: 300}");
  Report(Start(paced), Failed("reset", "infra"));
  // The clock is at 12:02 after the first half of the test, and 300 seconds more give 12:07.
  EXPECT_EQ(StandingOf(RunsOf(paced).back().id()), "QUEUED: retry at 12:07:00");
  clock.Advance(5min);
  Poll();
  Report(RunsOf(paced).back().id(), Failed("reset", "infra"));
  EXPECT_THAT(StandingsOf(paced), ElementsAre("FAILED: reset — network error, retry 2 at 12:07", "FAILED: reset"));
}

// The pause belongs to the agent, so another automation that uses the same agent waits as well.
TEST_F(SingleRunTest, AQuotaFailurePausesTheAgentEverLonger) {
  Report(Start(id), Failed("out", "quota"));
  EXPECT_EQ(StandingOf(Start(Add(OneStep("Other")))), "QUEUED: quota: claude until 12:30");
  EXPECT_EQ(Get(id).next_run_note(), "quota: claude until 12:30");
  // Pauses grow by 30 minutes up to 120 and stay there. With the first failure that makes eight
  // attempts, and the eighth is final.
  for (const Duration pause : {30min, 60min, 90min, 120min, 120min, 120min, 120min}) {
    // One second before the pause ends the run must still wait. The assertion stops the test here,
    // since reporting on a run that has not started would only confuse what follows.
    clock.Advance(pause - 1s);
    Poll();
    ASSERT_THAT(StandingOf(latest()), StartsWith("QUEUED"));
    clock.Advance(1s);
    Poll();
    Report(latest(), Failed("out", "quota"));
  }
  EXPECT_EQ(StandingOf(latest()), "FAILED: out");
}

TEST_F(SingleRunTest, ThreeFailuresInARowSwitchATimedAutomationOff) {
  const std::string timed = Add(OneStep("Timed", "triggers: [{schedule: {every_hours: 24}}]"));
  // `id` fails three times too, but has no schedule, so it must stay enabled to the end of the
  // test.
  for (const std::string& failing : {id, id, id, timed, timed}) Report(Start(failing), Failed(""));
  const std::string slept = Start(timed);
  SleepHost(20min);
  // The third failure in a row, but the host slept during the run. It is neither retried nor
  // allowed to switch the automation off.
  Report(slept, Failed("reset", "infra"));
  EXPECT_THAT(StandingsOf(timed),
              ElementsAre("FAILED: exit code 1", "FAILED: exit code 1", "FAILED: interrupted by host sleep: reset"));
  EXPECT_TRUE(Get(timed).enabled());

  Report(Start(timed), Failed("", "auth"));
  api::Automation paused = Get(timed);
  EXPECT_FALSE(paused.enabled());
  EXPECT_EQ(paused.paused_reason(), "failed 3 times in a row");
  EXPECT_TRUE(Get(id).enabled());
  // Saving it as enabled again must clear both the streak and the reason, or the next single
  // failure would switch it off at once.
  paused.set_enabled(true);
  paused = Save(paused);
  EXPECT_EQ(paused.consecutive_failures(), 0);
  EXPECT_EQ(paused.paused_reason(), "");
}

TEST_F(SingleRunTest, CommitsAreDeliveredFromABranchOfTheirOwn) {
  const std::string mend = Add(OneStep("Nightly Build & Test!!", "mode: changes_code"));
  // A run that succeeds without commits delivers nothing, so the only request below comes from the
  // second run.
  Report(Start(mend), Succeeded());
  const std::string run_id = Start(mend);
  Report(run_id, Succeeded(" Mended. ", 2));
  EXPECT_THAT(StandingsOf(mend), ElementsAre("SUCCEEDED: no changes", "SUCCEEDED"));
  EXPECT_EQ(RunOf(run_id).pr_url(), "https://example.test/pull/1");
  const DeliverRequest request = deliveries.Copy().at(0);
  // The name becomes lower case, and each stretch of other characters becomes one hyphen, with
  // none left at the end.
  EXPECT_EQ(request.branch, "orvane/nightly-build-test/20260105-1200-2");
  EXPECT_EQ(request.title, "Nightly Build & Test!! — 2026-01-05");
  EXPECT_EQ(request.body, "Mended.\n\n---\nOrvane automation “Nightly Build & Test!!”, run " + run_id +
                              " (claude, manual trigger), 2026-01-05 12:00 UTC.");
  // No letter of this name can be kept, so the slug falls back to a fixed word instead of being
  // empty.
  EXPECT_EQ(Slug("Сборка"), "automation");
}

TEST_F(SingleRunTest, ReadMarksNeedAClearRequest) {
  const std::pair<const char*, const char*> cases[] = {{"", "run_ids or all is required"},
                                                       {"all: true run_ids: 'x'", "run_ids and all are exclusive"},
                                                       {"all: true unread: true", "unread works only with run_ids"}};
  for (const auto& c : cases) {
    EXPECT_THAT([&] { service->MarkRunsRead(ctx, TextProto(c.first)); }, ThrowsCode(Code::kInvalidArgument, c.second));
  }
  Report(Start(id), Succeeded());
  EXPECT_EQ(service->MarkRunsRead(ctx, TextProto("all: true")).unread(), 0);
  // Naming runs allows the mark to be set back to unread, which the request for all of them does
  // not.
  EXPECT_EQ(service->MarkRunsRead(ctx, TextProto("run_ids: '{}' unread: true", latest())).unread(), 1);
  EXPECT_THAT(service->ListRuns(ctx, TextProto("inbox: true unread_only: true")).runs(), SizeIs(1));
  // A listing needs a scope. The inbox is one, as the call above shows, but an empty request has
  // none.
  EXPECT_THAT([&] { service->ListRuns(ctx, {}); }, ThrowsText("workspace_id or automation_id is required"));
}

}  // namespace
}  // namespace orvane::automations
