/*
 * Creates and upgrades the SQLite tables for automations, their runs and steps, and the answers to
 * windows. The scripts in kSteps form a chain in which a script's place is its version: the first
 * builds the base tables, and later ones add tables and columns and fill in old rows where a
 * default would mislead. Migrate() refuses a file from a newer daemon, hands the scripts to the
 * database in order, and adds the look-up indexes last. A new column that belongs to a message
 * also has to be named in the matching column list before it is read or written.
 */
#include "automations/store/schema.h"

namespace orvane::automations {
namespace {

// Never change a step that has shipped: add one.
constexpr const char* kSteps[kSchemaVersion] = {
    // 1: automations and their runs
    R"(
CREATE TABLE automations (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  agent TEXT NOT NULL,
  prompt TEXT NOT NULL,
  schedule_kind INTEGER NOT NULL,
  minute_of_day INTEGER NOT NULL DEFAULT 0,
  weekdays INTEGER NOT NULL DEFAULT 0,
  every_hours INTEGER NOT NULL DEFAULT 0,
  tz TEXT NOT NULL DEFAULT '',
  mode INTEGER NOT NULL,
  full_access INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  last_scheduled_at_ms INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_automations_workspace ON automations (workspace_id);
CREATE TABLE runs (
  id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  node_id TEXT NOT NULL DEFAULT '',
  state INTEGER NOT NULL,
  run_trigger INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  scheduled_at_ms INTEGER NOT NULL DEFAULT 0,
  started_at_ms INTEGER NOT NULL DEFAULT 0,
  finished_at_ms INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER NOT NULL DEFAULT 0,
  result_text TEXT NOT NULL DEFAULT '',
  cost_usd REAL NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  agent_session_id TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  branch TEXT NOT NULL DEFAULT '',
  commits INTEGER NOT NULL DEFAULT 0,
  pr_url TEXT NOT NULL DEFAULT '',
  log_path TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  dispatched INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_runs_automation ON runs (automation_id, created_at_ms);
CREATE INDEX idx_runs_workspace ON runs (workspace_id, created_at_ms);
CREATE INDEX idx_runs_state ON runs (state);
CREATE UNIQUE INDEX idx_runs_fire ON runs (automation_id, scheduled_at_ms) WHERE scheduled_at_ms > 0;)",

    // 2: proposals, and the answers to windows
    R"(
ALTER TABLE automations ADD COLUMN proposal_state INTEGER NOT NULL DEFAULT 0;
ALTER TABLE automations ADD COLUMN proposed_by_session TEXT NOT NULL DEFAULT '';
ALTER TABLE automations ADD COLUMN proposed_by_node TEXT NOT NULL DEFAULT '';
ALTER TABLE automations ADD COLUMN proposed_at_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE automations ADD COLUMN proposed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE automations ADD COLUMN decided_at_ms INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_automations_proposals ON automations (proposal_state, proposed_by_session);
CREATE TABLE agent_requests (
  node_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  state INTEGER NOT NULL,
  automation_id TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  run_id TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (node_id, request_id));
CREATE INDEX idx_agent_requests_pending ON agent_requests (node_id, delivered);)",

    // 3: specs, versions and changes
    R"(
ALTER TABLE automations ADD COLUMN spec TEXT NOT NULL DEFAULT '';
ALTER TABLE automations ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE automations ADD COLUMN last_change_id TEXT NOT NULL DEFAULT '';
CREATE TABLE automation_versions (
  automation_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  spec TEXT NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  change_id TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (automation_id, revision));
CREATE TABLE automation_changes (
  id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  kind INTEGER NOT NULL,
  state INTEGER NOT NULL,
  revision_before INTEGER NOT NULL DEFAULT 0,
  revision_after INTEGER NOT NULL DEFAULT 0,
  enabled_before INTEGER NOT NULL DEFAULT 0,
  proposal_state_before INTEGER NOT NULL DEFAULT 0,
  proposed_by TEXT NOT NULL DEFAULT '',
  proposed_by_session TEXT NOT NULL DEFAULT '',
  proposed_by_node TEXT NOT NULL DEFAULT '',
  proposed_at_ms INTEGER NOT NULL,
  decided_at_ms INTEGER NOT NULL DEFAULT 0,
  restored INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '');
CREATE INDEX idx_automation_changes_automation ON automation_changes (automation_id);
CREATE INDEX idx_automation_changes_pending ON automation_changes (state, proposed_by_session);)",

    // 4: workflow runs and their steps
    R"(
ALTER TABLE runs ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN spec TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN inputs_json TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN output TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN caller TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN parent_run_id TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN root_run_id TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN worktree TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN mode INTEGER NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN full_access INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_runs_parent ON runs (parent_run_id);
ALTER TABLE agent_requests ADD COLUMN outcome_delivered INTEGER NOT NULL DEFAULT 0;
CREATE TABLE run_steps (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  path TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 1,
  step_id TEXT NOT NULL DEFAULT '',
  kind INTEGER NOT NULL,
  state INTEGER NOT NULL,
  dispatched INTEGER NOT NULL DEFAULT 0,
  worktree TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL DEFAULT '',
  started_at_ms INTEGER NOT NULL DEFAULT 0,
  finished_at_ms INTEGER NOT NULL DEFAULT 0,
  timeout_min INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER NOT NULL DEFAULT 0,
  output TEXT NOT NULL DEFAULT '',
  structured TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  cost_usd REAL NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  commits INTEGER NOT NULL DEFAULT 0,
  log_path TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  child_run_id TEXT NOT NULL DEFAULT '',
  UNIQUE (run_id, path, attempt));
CREATE INDEX idx_run_steps_run ON run_steps (run_id, seq);
CREATE INDEX idx_run_steps_state ON run_steps (state, kind);)",

    // 5: live progress
    R"(
ALTER TABLE runs ADD COLUMN requester_session TEXT NOT NULL DEFAULT '';
ALTER TABLE run_steps ADD COLUMN activity TEXT NOT NULL DEFAULT '';
ALTER TABLE run_steps ADD COLUMN tool_calls INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run_steps ADD COLUMN activity_at_ms INTEGER NOT NULL DEFAULT 0;)",

    // 6: failure streaks and kept log tails
    R"(
ALTER TABLE automations ADD COLUMN fail_streak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE automations ADD COLUMN paused_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN log_tail TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN streak_counted INTEGER NOT NULL DEFAULT 0;
UPDATE runs SET streak_counted = 1 WHERE state IN (3, 4, 5, 6);
ALTER TABLE run_steps ADD COLUMN log_tail TEXT NOT NULL DEFAULT '';)",

    // 7: models
    R"(
ALTER TABLE runs ADD COLUMN model TEXT NOT NULL DEFAULT '';
ALTER TABLE run_steps ADD COLUMN model TEXT NOT NULL DEFAULT '';)",

    // 8: retries
    R"(
ALTER TABLE runs ADD COLUMN error_kind TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN retry_of TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN not_before_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run_steps ADD COLUMN error_kind TEXT NOT NULL DEFAULT '';)",

    // 9: draining
    R"(
ALTER TABLE runs ADD COLUMN draining INTEGER NOT NULL DEFAULT 0;)",

    // 10: the inbox
    R"(
ALTER TABLE runs ADD COLUMN read_at_ms INTEGER NOT NULL DEFAULT 0;
UPDATE runs SET read_at_ms = CASE WHEN finished_at_ms > 0 THEN finished_at_ms ELSE created_at_ms END
  WHERE state IN (3, 4, 5, 6);
CREATE INDEX idx_runs_unread ON runs (workspace_id) WHERE read_at_ms = 0;)",

    // 11: approval without the user
    R"(
ALTER TABLE automations ADD COLUMN auto_approved INTEGER NOT NULL DEFAULT 0;
CREATE TABLE space_settings (
  workspace_id TEXT PRIMARY KEY,
  ask_agent_automations INTEGER NOT NULL DEFAULT 0);)",

    // 12: commit and after triggers
    R"(
CREATE TABLE commit_watch (
  automation_id TEXT NOT NULL,
  branch TEXT NOT NULL,
  last_sha TEXT NOT NULL DEFAULT '',
  pending_sha TEXT NOT NULL DEFAULT '',
  changed_at_ms INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (automation_id, branch));
ALTER TABLE runs ADD COLUMN after_of TEXT NOT NULL DEFAULT '';)",

    // 13: the last number given to a step of the run, which a removed step keeps from being given again
    R"(
ALTER TABLE runs ADD COLUMN last_step_seq INTEGER NOT NULL DEFAULT 0;
UPDATE runs SET last_step_seq = (SELECT COALESCE(MAX(seq), 0) FROM run_steps WHERE run_steps.run_id = runs.id);)",

    // 14: starts that their node has not answered for, which were those that had no log path yet
    R"(
ALTER TABLE runs ADD COLUMN start_unanswered INTEGER NOT NULL DEFAULT 0;
UPDATE runs SET start_unanswered = 1 WHERE state = 2 AND kind = 0 AND dispatched = 1 AND log_path = '';
ALTER TABLE run_steps ADD COLUMN start_unanswered INTEGER NOT NULL DEFAULT 0;
UPDATE run_steps SET start_unanswered = 1
  WHERE state = 2 AND dispatched = 1 AND log_path = '' AND kind != 3;)",
};

// These only keep look-ups fast in a long history. Any daemon can use a file with or without them, so they take no
// version of their own.
constexpr const char* kLookupIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_runs_created ON runs (created_at_ms);
CREATE INDEX IF NOT EXISTS idx_runs_retry ON runs (retry_of) WHERE retry_of != '';
CREATE INDEX IF NOT EXISTS idx_runs_after ON runs (after_of) WHERE after_of != '';
CREATE INDEX IF NOT EXISTS idx_runs_branch ON runs (branch) WHERE branch != '';
CREATE INDEX IF NOT EXISTS idx_runs_active ON runs (automation_id) WHERE state IN (1, 2);
CREATE INDEX IF NOT EXISTS idx_runs_unread_created ON runs (read_at_ms, created_at_ms) WHERE read_at_ms = 0;
CREATE INDEX IF NOT EXISTS idx_runs_unread_kinds ON runs (read_at_ms, workspace_id, state, run_trigger, parent_run_id)
  WHERE read_at_ms = 0;)";

}  // namespace

// Brings the file up to `version`, which may be lower than kSchemaVersion: 9 hands over the first
// nine scripts and leaves out the look-up indexes. It must lie between 0 and kSchemaVersion, as it
// is used unchecked as the length of a span over kSteps. Calling it again on a file that is up to
// date is expected, which is why the indexes are made with IF NOT EXISTS.
void Migrate(sqlite::Database& db, int version) {
  // Tested before anything is written, so a refused file stays as it was. The comparison is with
  // kSchemaVersion and not with `version`: a file at kSchemaVersion passes, and one at
  // kSchemaVersion + 1 throws. A newer file may hold columns and meanings that these statements
  // know nothing of, and writing to it could spoil its data.
  if (const int found = db.UserVersion(); found > kSchemaVersion) {
    throw Error("schema version {} is newer than this daemon ({})", found, kSchemaVersion);
  }
  // Holds the scripts by position, so steps[0] leads to version 1 and steps[8] to version 9.
  // Leaving one out or swapping two would shift the versions of those after it.
  std::vector<sqlite::Database::Migration> steps;
  // Order matters, as scripts build on earlier ones. Script 13 reads run_steps, which script 4
  // creates: a run with steps 1, 2 and 5 gets last_step_seq 5, and one without steps gets 0
  // through COALESCE. Script 10 gives finished runs a read time, since 0 means unread and the old
  // history would otherwise fill the inbox: a run finished at 500 gets 500, and one without a
  // finish time gets its creation time. Runs still queued or running keep 0 and show as unread
  // once they end.
  for (const char* script : std::span(kSteps, version)) {
    // The script is captured by value: the loop variable is gone when the step runs, but the
    // pointer leads to a string literal, which lives as long as the program. The inner `db` hides
    // the outer one, so a script runs on the database that it is handed.
    steps.emplace_back([script](sqlite::Database& db) { db.Script(script); });
  }
  // The list starts at script 1 whatever version the file has, and which scripts are still due is
  // left to this call. They cannot simply be run again: in SQLite, CREATE TABLE for an existing
  // table and ADD COLUMN for an existing column are errors, and the UPDATE in script 10 would mark
  // newer finished runs as read.
  db.Migrate(steps);
  // Comes after the scripts, and only at the full version, because the indexes name columns that
  // older versions lack, such as after_of from script 12. With IF NOT EXISTS, an index edited
  // under its old name never reaches a file that already has it, so a changed one needs a new
  // name. SQLite uses a partial index only when the query implies its WHERE, which is why the run
  // queries repeat tests such as retry_of != ''. idx_runs_unread_kinds holds all the columns that
  // the first count in InboxUnread() tests.
  if (version == kSchemaVersion) db.Script(kLookupIndexes);
}

}  // namespace orvane::automations
