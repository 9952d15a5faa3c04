/*
 * Tests the store against a real SQLite file in a temporary directory, mostly through its public
 * tables. They cover migration from an old schema, closing and reopening, step numbering, the
 * inbox, the atomicity of edits and the pruning of answers. The helpers build runs and steps with
 * fixed ids, so the expectations can name rows directly.
 */
#include "automations/store/store.h"

#include "automations/store/schema.h"
#include "automations/testing/messages.h"
#include "base/testing/testing.h"

namespace orvane::automations {
namespace {

// All these runs share automation 'a' and workspace 'space'; `fields` adds the rest in text
// format.
api::Run runOf(const std::string& id, const std::string& fields) {
  return TextProto("id: '{}' automation_id: 'a' workspace_id: 'space' {}", id, fields);
}

Strings idsOf(const std::vector<api::Run>& runs) {
  Strings ids;
  for (const api::Run& run : runs) ids.push_back(run.id());
  return ids;
}

// The id is the run's id plus '.1', so a run gets one such step: 'going' has 'going.1'.
StepRow stepOf(const std::string& run_id) {
  return {.step = TextProto("id: '{}.1' path: 'p' kind: STEP_KIND_AGENT state: RUN_STATE_RUNNING", run_id),
          .run_id = run_id};
}

TEST(Schema, BringsAnOldFileUpToDateAndRefusesANewerOne) {
  TempDir dir;
  sqlite::Database db(dir / "automations.sqlite");
  // Stops at version 5, so that the rows below are written in an old layout and the later steps
  // have to convert them.
  Migrate(db, 5);
  db.Exec(
      "INSERT INTO runs (id, automation_id, workspace_id, state, run_trigger, created_at_ms, finished_at_ms) "
      "VALUES ('ended', 'a', 'space', 4, 1, 10, 20), ('going', 'a', 'space', 2, 1, 30, 0)");
  // Runs in flight on a node, as a version that took a start with no log path yet for one left unanswered kept them.
  db.Exec(
      "INSERT INTO runs (id, automation_id, workspace_id, node_id, state, run_trigger, created_at_ms, dispatched, "
      "log_path, kind) VALUES ('sent', 'a', 'space', 'far', 2, 1, 40, 1, '', 0), "
      "('there', 'a', 'space', 'far', 2, 1, 50, 1, '/l', 0), ('flow', 'a', 'space', 'far', 2, 1, 60, 1, '', 1)");
  {
    // The store opens a second connection to the same file and migrates through it; `db` stays
    // open and sees the outcome.
    Store store(dir.path());
    EXPECT_EQ(db.UserVersion(), 14);
    // An ended run counts as read from its finish, here 20, so old runs do not flood the inbox.
    // The run still going has no finish and stays at 0.
    EXPECT_EQ(store.runs.Get("ended")->read_at_ms(), 20);
    EXPECT_EQ(store.runs.Get("going")->read_at_ms(), 0);
    EXPECT_EQ(db.QueryValue<std::string>("SELECT group_concat(id) FROM runs WHERE streak_counted"), "ended");
    // Of the three runs sent to 'far', only 'sent' qualifies: 'there' already has a log path, and
    // 'flow' is of another kind.
    EXPECT_THAT(store.runs.UnconfirmedStarts(RunKind::kSingle), ElementsAre("far"));
    EXPECT_TRUE(store.runs.Marks("sent")->start_unanswered);
    EXPECT_FALSE(store.runs.Marks("there")->start_unanswered);
    store.runs.MarkStartAnswered("sent");
    EXPECT_THAT(store.runs.UnconfirmedStarts(RunKind::kSingle), IsEmpty());
  }
  // One above the version this daemon knows, so opening must throw instead of touching the file.
  db.Script("PRAGMA user_version = 15");
  EXPECT_THAT([&] { Store store(dir.path()); }, ThrowsText("schema version 15 is newer than this daemon (14)"));
}

// `dir` is declared before `store`, so the directory exists when the store opens and outlives it
// on destruction.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir.path()};
};

// Comparing the whole text of the message makes a field lost between insert and read show up
// without a check of its own. A new stored field should be added to this run.
TEST_F(StoreTest, KeepsEveryStoredFieldOfARun) {
  const api::Run run = runOf("r", R"(node_id: 'n' state: RUN_STATE_FAILED trigger: RUN_TRIGGER_AFTER reason: 'why'
    scheduled_at_ms: 1 started_at_ms: 2 finished_at_ms: 3 exit_code: -1 result_text: 'result' cost_usd: 0.5
    input_tokens: 4 output_tokens: 5 agent_session_id: 's' cwd: '/c' branch: 'b' commits: 6 pr_url: 'u' log_path: '/l'
    agent: 'claude' inputs {key: 'k' value: '<v>'} output: 'o' caller: 'c' parent_run_id: 'p'
    requested_by_session_id: 'w' model: 'm' error_kind: 'infra' retry_of: 'f' draining: true read_at_ms: 7 after_of: 'x')");
  store.runs.InsertRun(run, 1);
  EXPECT_EQ(store.runs.Get("r")->DebugString(), run.DebugString());
  // The id is new, but the automation and the scheduled time repeat those of 'r', so the insert
  // breaks a constraint.
  EXPECT_THAT([&] { store.runs.InsertRun(runOf("twin", "scheduled_at_ms: 1"), 1); },
              ThrowsSentinel(sqlite::ErrConstraint));
}

// Only one of two runs ends, and its step is left running as after a crash. Reopening must cancel
// that step and leave the other alone.
TEST_F(StoreTest, ReopeningCancelsTheStepsOfEndedRuns) {
  for (const char* id : {"going", "ended"}) {
    store.runs.InsertWorkflowRun({runOf(id, "state: RUN_STATE_RUNNING")}, 1);
    EXPECT_TRUE(store.steps.InsertStep(stepOf(id)));
  }
  store.runs.End("ended", api::RUN_STATE_CANCELLED, "", 2, {api::RUN_STATE_RUNNING});
  // Both steps are still in the running state here; the one in the ended run is left out because
  // the count also looks at the run.
  EXPECT_EQ(store.steps.CountSteps(api::STEP_KIND_AGENT), 1);
  EXPECT_FALSE(store.steps.InsertStep(stepOf("missing")));

  store.Close();
  EXPECT_THAT([&] { store.runs.Get("going"); }, ThrowsText("closed"));
  store.Reopen();
  EXPECT_TRUE(store.steps.Get("going.1")->running());
  EXPECT_EQ(store.steps.Get("ended.1")->step.error(), "cancelled");
  // The step was already closed by the reopening, so a late finish changes nothing and returns
  // false.
  EXPECT_FALSE(store.steps.FinishStep(stepOf("ended")));
}

TEST_F(StoreTest, NeverGivesTheNumberOfARemovedStepAgain) {
  store.runs.InsertWorkflowRun({runOf("r", "state: RUN_STATE_RUNNING")}, 1);
  EXPECT_EQ(store.steps.NextSeq("r"), 1);
  StepRow step = stepOf("r");
  step.seq = 1;
  ASSERT_TRUE(store.steps.InsertStep(step));
  EXPECT_EQ(store.steps.NextSeq("r"), 2);
  // The step was never dispatched, so it can be deleted. The next number is still 2, because the
  // counter is kept in the run.
  store.steps.DeleteStep("r.1");
  EXPECT_FALSE(store.steps.Get("r.1"));
  EXPECT_EQ(store.steps.NextSeq("r"), 2);
}

TEST_F(StoreTest, TheInboxHoldsOnlyWhatTheUserShouldSee) {
  for (const api::Run& run :
       {runOf("done", "state: RUN_STATE_SUCCEEDED"), runOf("retried", "state: RUN_STATE_FAILED"),
        runOf("retry", "state: RUN_STATE_FAILED retry_of: 'retried'"),
        runOf("test", "state: RUN_STATE_FAILED trigger: RUN_TRIGGER_TEST"),
        runOf("called", "state: RUN_STATE_FAILED parent_run_id: 'done'"), runOf("going", "state: RUN_STATE_RUNNING")}) {
    store.runs.InsertRun(run, 1);
  }
  store.runs.InsertRun(TextProto("id: 'elsewhere' workspace_id: 'other' state: RUN_STATE_SKIPPED"), 2);
  // 'retried' gives way to its retry, 'test' was a trial, 'called' belongs to a parent run and
  // 'going' has not ended. That leaves three, two of them in 'space'.
  EXPECT_THAT(idsOf(store.runs.InboxRuns("", false, 10)), ElementsAre("elsewhere", "retry", "done"));
  EXPECT_EQ(store.runs.InboxUnread("space"), 2);
  EXPECT_THAT(store.runs.RecentStates("a", 10),
              ElementsAre(api::RUN_STATE_SUCCEEDED, api::RUN_STATE_FAILED, api::RUN_STATE_FAILED));

  store.runs.MarkRead({"done"}, 5);
  // The second mark must not move the time: it stays 5, not 6.
  store.runs.MarkRead({"done"}, 6);
  EXPECT_EQ(store.runs.Get("done")->read_at_ms(), 5);
  EXPECT_THAT(idsOf(store.runs.InboxRuns("space", true, 10)), ElementsAre("retry"));
  store.runs.MarkInboxRead("space", 7);
  // An empty workspace means all of them, so the one left unread is 'elsewhere', which marking
  // 'space' did not touch.
  EXPECT_EQ(store.runs.InboxUnread(""), 1);
  EXPECT_EQ(store.runs.Get("going")->read_at_ms(), 0);
  // A time of 0 makes the run unread again.
  store.runs.MarkRead({"done"}, 0);
  EXPECT_EQ(store.runs.InboxUnread("space"), 1);
}

TEST_F(StoreTest, AnEditIsStoredWholeOrNotAtAll) {
  const api::AutomationVersion first = TextProto("automation_id: 'a' revision: 1");
  Edit edit{.record = Record{TextProto("id: 'a' workspace_id: 'space'")},
            .versions = {first, first},
            .answer = Answer{"local", TextProto("request_id: 'q'")}};
  EXPECT_THAT([&] { store.Apply(edit); }, ThrowsSentinel(sqlite::ErrConstraint));
  EXPECT_THAT(store.changes.Versions("a"), IsEmpty());

  edit.versions.pop_back();
  store.Apply(edit);
  store.runs.InsertRun(runOf("r", ""), 1);
  // A setting of another workspace, which the deletion must leave in place.
  store.automations.SetAskAgentAutomations("other", true);
  store.DeleteWorkspace("space");
  EXPECT_FALSE(store.automations.Get("a") || store.runs.Get("r") || store.changes.Version("a", 1));
  EXPECT_TRUE(store.automations.AskAgentAutomations("other"));
  // The answer outlives the workspace, so the window that asked can still get it.
  EXPECT_THAT(store.requests.Undelivered("local"), SizeIs(1));
}

// All three answers are stored at 1 and pruned at 2, so age alone would remove them all. Only
// 'done' goes: 'running' is delivered but names a run, and 'undelivered' was never marked.
TEST_F(StoreTest, PruningKeepsWhatIsStillToBeDelivered) {
  const Answer answers[] = {{"n", TextProto("request_id: 'done'")},
                            {"n", TextProto("request_id: 'running' run_id: 'r'")},
                            {"n", TextProto("request_id: 'undelivered'")}};
  for (const Answer& answer : answers) store.requests.InsertAck(answer, 1);
  store.requests.MarkDelivered("n", answers[0].ack);
  store.requests.MarkDelivered("n", answers[1].ack);
  store.requests.PruneAcks(2);
  EXPECT_FALSE(store.requests.Redeliver("n", "done"));
  EXPECT_TRUE(store.requests.Redeliver("n", "running"));
  EXPECT_TRUE(store.requests.Redeliver("n", "undelivered"));
  // An answer is found by node and request id together, so another node cannot fetch it.
  EXPECT_FALSE(store.requests.Redeliver("another node", "running"));
}

}  // namespace
}  // namespace orvane::automations
