// The operations inside a window. Their other road is tested against the daemon itself.

#include "tools/automation/proposals.h"
#include "tools/automation/reports.h"
#include "tools/automation/run.h"
#include "tools/automation/status.h"
#include "tools/testing/window.h"

namespace orvane::tools {
namespace {

// The comment at the top is there to be kept: an edit by fields must leave it in place. "Look"
// occurs once, so replacing it in a test changes the prompt and nothing else.
constexpr char kSpec[] = R"(# Keep this comment.
name: Audit
roles: {main: {agent: claude, model: opus}}
triggers:
  - schedule: {daily_at: '08:00'}
graph: {steps: {main: {agent: {role: main, prompt: Look}}}}
)";
// A shell step instead of an agent one, so this spec has no single-step form and cannot be edited
// by fields. One input is required and the other has a default, which covers both ways of showing
// inputs.
constexpr char kWorkflow[] = R"(name: Check
inputs: [{name: ref, required: true}, {name: depth, default_value: '2'}]
graph: {steps: {build: {shell: {run: make}}}}
)";

// Plays the hub for the tools: tests put a snapshot in place, then answer requests from the
// clock's sleep hook, so no real time passes.
class Automation : public WindowTest {
 protected:
  // The Space has the simple automation "a", with `more` fields, and the workflow "b".
  void synced(const std::string& more = "", const std::string& runs = "") {
    // The doubled braces are fmt's escape for single ones. "b" sets neither a revision nor
    // enabled, so it shows as revision 0 and disabled, and its Cyrillic name checks that table
    // columns are padded by characters, not bytes.
    hubSends(fmt::format(R"(snapshots {{ workspace_id: "space" {}
                              automations {{ id: "a" name: "Audit" revision: 3 enabled: true spec: {} {} }}
                              automations {{ id: "b" name: "Чек" spec: {} }} }})",
                         runs, Quote(kSpec), more, Quote(kWorkflow)));
  }

  // Each script is sent once, a second after the one before it.
  void hubWillSend(Strings scripts) {
    // Starts the count again, so that a second call in one test sends its scripts from their first
    // second, and later checks of `slept` see only the time since this call.
    clock_.slept = 0s;
    clock_.on_sleep = [this, scripts] {
      // After 1s of sleep this sends scripts[0], after 2s scripts[1]. Polls between whole seconds
      // send nothing, and once the scripts are used up the hub stays silent.
      if (clock_.slept % 1s == 0s && clock_.slept <= scripts.size() * 1s) hubSends(scripts[clock_.slept / 1s - 1]);
    };
  }

  // The blanks, the newline and the one-digit hour must be normalized before sending. No agent is
  // named, so the tool has to guess it.
  const ProposeInput simple_{.name = " Audit ", .prompt = "Look\n", .schedule = {.daily = "9:00"}};
};

TEST_F(Automation, AProposalReportsTheHubsAnswer) {
  api::AgentProposal sent;
  clock_.on_sleep = [&] {
    // Copied before the answer goes out, while the proposal is still among the pending requests.
    sent = pending().proposals(0);
    hubSends(R"(acks { $ state: PROPOSAL_STATE_PENDING automation_id: "a" })");
  };
  EXPECT_EQ(Propose({}, tool_, simple_).Text(),
            R"(Proposed automation "Audit" (a): waiting for the user's approval in Orvane.)");
  EXPECT_EQ(sent.automation().agent(), "claude");
  // The input named no time zone; it was added from the tool's environment when the schedule was
  // parsed.
  EXPECT_EQ(DescribeSchedule(sent.automation().schedule()), "daily 09:00 Europe/Paris");

  // The ack left the proposal pending. The later snapshot has it approved, and Status must report
  // that newer state under the same proposal id.
  synced("proposal_state: PROPOSAL_STATE_APPROVED");
  EXPECT_EQ(Status({}, tool_, "").Text(),
            fmt::format("proposal {} \"Audit\": approved and enabled (automation a)\n", sent.proposal_id()));

  hubWillSend({R"(acks { $ state: PROPOSAL_STATE_REJECTED message: "too many" })"});
  // An agent given next to a spec is not even checked: "ignored" would be refused if it were
  // resolved. The name in the answer comes from the spec.
  EXPECT_EQ(Propose({}, tool_, {.agent = "ignored", .spec = kWorkflow}).Text(),
            R"(Orvane refused the change of automation "Check": too many)");
}

TEST_F(Automation, UnansweredProposalsStayAndAreLimited) {
  EXPECT_THAT(Propose({}, tool_, simple_).Text(),
              HasSubstr("Orvane has not answered yet — check automation_status. An automation"));
  // With no answer the tool gives up after the whole answer wait, and the proposal stays
  // submitted.
  EXPECT_EQ(clock_.slept, 15s);
  // Without a snapshot the list still has a row for the window's own proposal, below the notice.
  EXPECT_THAT(List({}, tool_).Text(), AllOf(StartsWith("No data from Orvane yet"), HasSubstr("read-only  submitted")));
  // Four more make five with the one above, which is the limit, so the next is refused.
  for (int i = 1; i < 5; ++i) Propose({}, tool_, simple_);
  EXPECT_THAT([&] { Propose({}, tool_, simple_); }, ThrowsText("5 requests from this window are still waiting"));
}

TEST_F(Automation, NothingUnsoundIsProposed) {
  // The agent case needs a valid schedule, because the schedule is parsed before the agent is
  // resolved.
  const ScheduleInput daily{.daily = "9:00"};
  // Each input breaks one rule and is otherwise complete only as far as the checks get: the long
  // name has no prompt, as the name is checked first. 101 and 32769 are one past the limits of 100
  // characters and 32 * 1024 bytes.
  const std::pair<ProposeInput, const char*> cases[] = {
      {{.name = "n", .spec = kSpec}, "give either a spec or name, prompt and schedule, not both"},
      {{.spec = ReplaceAll(kSpec, "claude", "pi")}, "spec: roles.main"},
      {{.prompt = "p"}, "--name is required"},
      {{.name = std::string(101, 'n')}, "name is longer than 100 characters"},
      {{.name = "n", .prompt = std::string(32769, 'p')}, "prompt is larger than 32 KB"},
      {{.name = "n", .prompt = "p", .mode = "write"}, R"(mode "write": want read-only or changes-code)"},
      {{.name = "n", .prompt = "p", .agent = "pi", .schedule = daily},
       R"(agent "pi" cannot run automations; pass --agent claude|codex|grok|agy|opencode)"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { Propose({}, tool_, c.first); }, ThrowsText(c.second));

  // A folder under runs with the window's id marks the window as an automation's own run, and the
  // proposal that other tests send is now refused.
  MakeDirs(home_ / "runs/w");
  EXPECT_THAT([&] { Propose({}, tool_, simple_); }, ThrowsText("automation runs cannot propose or run automations"));
  // The session id becomes part of a path, so one that climbs out of its folder must be refused,
  // even for reading.
  tool_.session_id = "../w";
  EXPECT_THAT([&] { List({}, tool_); }, ThrowsText(R"(bad ORVANE_SESSION_ID "../w")"));
  // Input is checked before anything is written, so the refusals above did not even create the
  // folder.
  EXPECT_FALSE(Exists(home_ / "sessions/w/proposals"));
}

TEST_F(Automation, AnEditChangesOnlyItsFieldsAndCarriesARevision) {
  EXPECT_THAT([&] { Get({}, tool_, "a"); }, ThrowsText("no data from Orvane yet"));
  synced();
  // The closure copies the id pointer and the input, as it runs after this call has returned.
  const auto update = [&](const char* id, ProposeInput input) {
    return [=, this] { Update({}, tool_, id, {}, input); };
  };
  EXPECT_THAT(update("a", {}), ThrowsText("nothing to change"));
  // A blank name counts as a given field but keeps the old name, so the patched spec comes out the
  // same as the current one.
  EXPECT_THAT(update("a", {.name = " "}), ThrowsText("no changes: the spec is the same as revision 3"));
  // Unlike in a new proposal, an agent next to a spec is an error here, since for an edit the
  // agent is a field to change.
  EXPECT_THAT(update("a", {.agent = "grok", .spec = kSpec}), ThrowsText("not both"));
  EXPECT_THAT(update("b", {.name = "n"}), ThrowsText("not a single-step scenario"));
  EXPECT_THAT(update("c", {.name = "n"}), ThrowsText("no automation c in this Space"));

  update(" a ", {.prompt = "Look harder"})();
  // Only the prompt differs; the comment in the spec is still there.
  EXPECT_EQ(pending().proposals(0).spec(), ReplaceAll(kSpec, "Look", "Look harder"));
  // No revision was passed, so the one in the snapshot is sent.
  EXPECT_EQ(pending().proposals(0).base_revision(), 3);
  Delete({}, tool_, "b", 0);
  // Both changes are marked on their rows while the hub has not answered. The schedule is "-"
  // although the spec of "a" has a daily trigger, because the column shows the automation's own
  // schedule field, which the snapshot leaves unset.
  EXPECT_EQ(List({}, tool_).Text(),
            "NAME   SCHEDULE  MODE       STATE                        REV  INPUTS                   ID\n"
            "Audit  -         read-only  enabled (edit submitted)     3    -                        a\n"
            "Чек    -         read-only  disabled (delete submitted)  0    ref (required), depth=2  b\n");
}

TEST_F(Automation, StatusCatchesUpWithTheSnapshot) {
  // The status files below still say pending, so the decision can only come from this snapshot.
  synced(R"(last_change { kind: CHANGE_KIND_UPDATE state: PROPOSAL_STATE_REJECTED restored: true proposed_by: "P" })");
  home_.Write("sessions/w/proposals/1.status", R"({"kind":"update","state":"pending","automation_id":"a","at_ms":1})");
  // The snapshot has no automation "gone", and a delete whose target has disappeared counts as
  // approved.
  home_.Write("sessions/w/proposals/2.status",
              R"({"kind":"delete","state":"pending","automation_id":"gone","at_ms":2})");
  // Broken JSON must not spoil the report: it is left out, and the other two are listed with the
  // newest first.
  home_.Write("sessions/w/proposals/3.status", "{");
  EXPECT_EQ(Status({}, tool_, "").Text(),
            "delete request 2 for gone: approved — deleted\n"
            "edit request 1 for a \"Audit\": rejected by the user — rejected; the previous version was restored\n");
  EXPECT_EQ(Status({}, tool_, "b").Text(), "automation b \"Чек\": disabled, -, read-only\n");
  EXPECT_THAT([&] { Status({}, tool_, "z"); }, ThrowsText("no proposal, run request or automation z"));

  const GetResult got = Get({}, tool_, "a");
  EXPECT_EQ(got.Text(),
            std::string("automation a \"Audit\": enabled, -, read-only, revision 3\n"
                        "last change: update by P: rejected by the user, previous version restored\n---\n") +
                kSpec);
  // The empty message is omitted, and the change is the last key, after the spec.
  EXPECT_THAT(json::Encode(got),
              EndsWith(R"(,"change":{"kind":"update","state":"rejected","by":"P","restored":true}})"));
}

TEST_F(Automation, ARunIsFollowedToItsReport) {
  synced();
  // The ack comes at 1s and the progress at 2s. The start time is taken now, at 0s, so the first
  // progress line shows 2s elapsed.
  hubWillSend({R"(acks { $ state: PROPOSAL_STATE_APPROVED run_id: "r" automation_id: "b" })",
               fmt::format(R"(progress {{ $ automation_name: "Check" run {{ state: RUN_STATE_RUNNING started_at_ms: {}
                                active_steps {{ path: "old" started_at_ms: 1 }}
                                active_steps {{ path: "new" started_at_ms: 2 agent: "grok" activity: "Read a" }} }} }})",
                           clock_.NowMs())});
  Strings lines;
  const auto progress = [&](const std::string& line) {
    lines.push_back(line);
    // The run ends only when the fourth line arrives, which makes the test wait for the repeated
    // progress line.
    if (lines.size() < 4) return;
    hubSends(R"(outcomes { $ run_id: "r" state: RUN_STATE_SUCCEEDED pr_url: "URL" output: "All well"
                           steps { path: "new" agent: "grok" state: RUN_STATE_SUCCEEDED attempt: 1 } })");
  };
  const AutomationRunResult result = tools::Run({}, tool_, {"b", {{"ref", "main"}}, 1h, progress});
  // The step that started last is the one named, and the other is only counted. Nothing but the
  // elapsed time changes after 2s, so the next line comes 20s later, at 22s.
  EXPECT_THAT(lines, ElementsAre("waiting for Orvane to pick up the run request", "run r started",
                                 "Check: running · new — grok: Read a (+1 more), 2s",
                                 "Check: running · new — grok: Read a (+1 more), 22s"));
  EXPECT_THAT(
      result.Text(),
      AllOf(StartsWith("Run r of automation b finished: succeeded.\nPR: URL\nSteps:\n- new (grok): succeeded\n\n"),
            HasSubstr("All well\n</automation-output>")));

  // The summary of all requests leaves the report out; asking by request id or by run id shows it.
  EXPECT_EQ(Status({}, tool_, "").Text(),
            "run request " + result.request_id + " for b: finished, succeeded (run r), PR URL\n");
  EXPECT_THAT(Status({}, tool_, result.request_id).Text(), HasSubstr("All well"));
  EXPECT_THAT(Result({}, tool_, "r").Text(), HasSubstr("All well"));
  // The outcome already received is enough for Result, so it asked the hub for nothing.
  EXPECT_FALSE(Exists(home_ / "sessions/w/result-requests"));
}

TEST_F(Automation, ARunSaysHowFarItGot) {
  // Left open, so that a case can close it as it is or add a message first.
  const std::string approved = R"(acks { $ state: PROPOSAL_STATE_APPROVED run_id: "r" )";
  // `wait` is what the caller asks for and `waited` what the clock must show, counting the 1s
  // until the answer. A wait of 10s still ends at 15s, one of 1min at 1min. A refusal ends at
  // once, and with no answer even a wait of 1h ends at 15s.
  const struct {
    std::string answer;
    Duration wait, waited;
    const char* text;
  } cases[] = {
      {approved + "}", 0s, 1s, "Started run r of automation a."},
      {approved + "}", 10s, 15s, "Run r of automation a is still running."},
      {approved + "}", 1min, 1min, "Run r of automation a is still running."},
      {approved + R"(message: "skipped: the previous run is still going" })", 0s, 1s,
       "Orvane refused to run automation a: the previous run is still going"},
      {"acks { $ state: PROPOSAL_STATE_PENDING }", 1h, 1s, "Orvane refused to run automation a: refused"},
      {"", 1h, 15s, "Run request "},
  };
  for (const auto& c : cases) {
    hubWillSend({c.answer});
    EXPECT_THAT(tools::Run({}, tool_, {.automation_id = "a", .wait = c.wait}).Text(), StartsWith(c.text));
    // The expected text tells which case has failed.
    EXPECT_EQ(clock_.slept, c.waited) << c.text;
  }
}

TEST_F(Automation, ARunThatCannotStartIsNotRequested) {
  const auto run = [&](const char* id, TextMap inputs = {}) {
    return [=, this] { tools::Run({}, tool_, {id, inputs}); };
  };
  // The extra fields go to "a" alone, so "b" has no pending edit and its failures below come from
  // its inputs.
  synced("proposal_state: PROPOSAL_STATE_PENDING last_change { kind: CHANGE_KIND_UPDATE }");
  EXPECT_THAT(run("a"), ThrowsText("automation a has an edit waiting for the user's review"));
  // The required input "ref" is missing. The next case gives it, but with a value that is too big.
  EXPECT_THAT(run("b"), ThrowsText("automation b: "));
  EXPECT_THAT(run("b", {{"ref", std::string(300 * KiB, 'x')}}), ThrowsText("too large"));
  EXPECT_THAT(run("a/b"), ThrowsText("automation id is required"));
  // Every refusal came before a request was written.
  EXPECT_EQ(pending().run_requests_size(), 0);
}

TEST_F(Automation, RunsAndReportsOfTheWholeSpace) {
  // "going" was requested from this window's session and has no trigger. The automation "x" is not
  // in the snapshot, so its run is shown by id instead of a name. Of the result text only the
  // first line that is not blank should appear.
  synced("", R"(recent_runs { id: "going" automation_id: "a" state: RUN_STATE_RUNNING requested_by_session_id: "w" }
                recent_runs { id: "done" automation_id: "x" state: RUN_STATE_FAILED trigger: RUN_TRIGGER_SCHEDULE
                              finished_at_ms: 1772701620000 reason: "why" result_text: "\n\nfirst\nsecond" })");
  // A blank id means the runs of all automations.
  EXPECT_EQ(Runs({}, tool_, " ").Text(),
            "run going of \"Audit\": running, unspecified, requested by this window\n"
            "run done of x: failed, schedule, Mar 5 09:07 — why\n  first\n"
            "Read a report with automation_result (CLI: orvane automation result RUN_ID).");
  // No runs must be an empty array, not null.
  EXPECT_EQ(json::Encode(Runs({}, tool_, "b")), R"({"runs":[]})");
  // No script is set, so this answer comes from the snapshot alone.
  EXPECT_EQ(Result({}, tool_, "going").Text(),
            R"(Run going of "Audit" (a) is still running; check again later with automation_result.)");

  // The snapshot has no full report of a finished run, so Result asks for it and gets this outcome
  // a second later.
  hubWillSend(
      {R"(outcomes { $ read: true run_id: "done" automation_id: "x" state: RUN_STATE_FAILED error_kind: "auth" branch: "b" })"});
  EXPECT_EQ(Result({}, tool_, "done").Text(),
            "Run done of x finished: failed. (error: auth)\nBranch: b\nThe run left no report.");
  // An outcome with no run in it means that the hub does not know the run.
  hubWillSend({"outcomes { $ read: true }"});
  EXPECT_THAT([&] { Result({}, tool_, "z"); }, ThrowsText("no run z in this Space"));
  // The only script was used by the call before, so this one gets no answer.
  EXPECT_THAT([&] { Result({}, tool_, "z"); }, ThrowsText("Orvane did not answer in time"));
  EXPECT_THAT([&] { Result(Timeout(0s), tool_, "z"); }, ThrowsSentinel(ErrDeadlineExceeded));
  // A result request is removed whichever way the call ends: answered, timed out or cancelled.
  EXPECT_THAT(ListDir(home_ / "sessions/w/result-requests"), IsEmpty());
}

}  // namespace
}  // namespace orvane::tools
