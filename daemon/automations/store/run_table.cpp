/*
 * Stores single and workflow runs in one table and moves them through their states. InsertRun()
 * writes the whole message; UpdateRun() and End() name the state they expect and change nothing
 * when another task has moved the run first. What the message does not carry, such as the dispatch
 * marks and the log tail, has small updates of its own. Whole runs are read through columns() and
 * readRun(), under conditions in which states 1 and 2 are queued and running and 3 to 6 are
 * finished.
 */
#include "automations/store/run_table.h"

#include "automations/store/columns.h"
#include "base/json.h"

namespace orvane::automations {
namespace {

// A "+" before a column keeps SQLite from choosing its index, which would match nearly every row. A comparison with ''
// beside a look-up lets it choose a partial one.
constexpr std::string_view kReportable = "+state IN (3, 4, 5, 6) AND +parent_run_id = '' AND run_trigger != 4";
// Of a chain of retries only the last run passes: when B retries A, A is out even while B is still
// queued.
constexpr std::string_view kNotRetried =
    "NOT EXISTS (SELECT 1 FROM runs retry WHERE retry.retry_of = runs.id AND retry.retry_of != '')";
// The rowid settles the order of runs created in the same millisecond.
constexpr std::string_view kOldestFirst = "ORDER BY created_at_ms, rowid";
// The limit is a placeholder at the very end, so it has to be the last argument bound.
constexpr std::string_view kNewestFirst = "ORDER BY created_at_ms DESC, rowid DESC LIMIT ?";

const Columns& columns() {
  // InsertRun() binds the three extra columns in this order. readRun() takes only the first of
  // them, inputs_json.
  static const Columns list(api::Run::descriptor(),
                            {"id",
                             "automation_id",
                             "workspace_id",
                             "node_id",
                             "state",
                             {"run_trigger", "trigger"},
                             "reason",
                             "scheduled_at_ms",
                             "started_at_ms",
                             "finished_at_ms",
                             "exit_code",
                             "result_text",
                             "cost_usd",
                             "input_tokens",
                             "output_tokens",
                             "agent_session_id",
                             "cwd",
                             "branch",
                             "commits",
                             "pr_url",
                             "log_path",
                             "agent",
                             "output",
                             "caller",
                             "parent_run_id",
                             {"requester_session", "requested_by_session_id"},
                             "model",
                             "error_kind",
                             "retry_of",
                             "draining",
                             "read_at_ms",
                             "after_of"},
                            {"inputs_json", "created_at_ms", "not_before_ms"});
  return list;
}

const Columns& changingColumns() {
  // What UpdateRun() may write. Others, such as read_at_ms, draining and retry_of, are left out,
  // so that saving a message read a while ago does not undo what another update has stored in them
  // since.
  static const Columns list(api::Run::descriptor(),
                            {"node_id",          "state",       "reason",   "started_at_ms", "finished_at_ms",
                             "exit_code",        "result_text", "cost_usd", "input_tokens",  "output_tokens",
                             "agent_session_id", "cwd",         "branch",   "commits",       "pr_url",
                             "log_path",         "agent",       "output",   "model",         "error_kind"});
  return list;
}

api::Run readRun(const sqlite::Row& row) {
  api::Run run;
  std::string inputs_json;
  columns().Read(row, run, inputs_json);
  // An empty or undecodable text leaves the inputs empty, and the run is still returned.
  if (const auto inputs = json::TryDecode<TextMap>(inputs_json)) {
    run.mutable_inputs()->insert(inputs->begin(), inputs->end());
  }
  return run;
}

// A condition with one parameter, the id; an empty id matches every row.
std::string matching(std::string_view column, const std::string& id) {
  // Both forms hold one placeholder, so callers bind the id in either case. An empty id is
  // compared with '' itself, which is true whatever the row holds.
  return id.empty() ? "? = ''" : fmt::format("{} = ?", column);
}

}  // namespace

// The clause is pasted into the SQL, so build it from fixed text and pass values as arguments. It
// may go on past the condition with ORDER BY and LIMIT.
RunTable::Runs RunTable::queryRuns(std::string_view clause, const auto&... arguments) {
  return db_.QueryAll(readRun, fmt::format("SELECT {} FROM runs WHERE {}", columns().names(), clause), arguments...);
}

int RunTable::count(std::string_view condition, const auto&... arguments) {
  // COUNT gives a row even when nothing matches, so there is a value to dereference. Callers that
  // return bool turn a count above 0 into true.
  return *db_.QueryValue<int>(fmt::format("SELECT COUNT(*) FROM runs WHERE {}", condition), arguments...);
}

void RunTable::InsertRun(const api::Run& run, int64_t created_at_ms, int64_t not_before_ms) {
  // A second run of the same automation with the same scheduled_at_ms above 0 breaks the unique
  // index idx_runs_fire. Runs with 0 are exempt.
  db_.Exec(columns().InsertInto("runs"), columns().Of(run),
           run.inputs().empty() ? "" : json::Encode(ToTextMap(run.inputs())), created_at_ms, not_before_ms);
  moved_.NotifyAll();
}

void RunTable::InsertWorkflowRun(const WorkflowRun& workflow, int64_t created_at_ms) {
  // InsertRun() leaves `kind` at its default 0, so without the transaction the row could be seen,
  // or left behind by a failure, as a single run.
  db_.Transaction([&] {
    InsertRun(workflow.run, created_at_ms);
    db_.Exec(
        "UPDATE runs SET kind = 1, dispatched = 1, spec = ?, root_run_id = ?, worktree = ?, mode = ?, full_access = ? "
        "WHERE id = ?",
        workflow.spec, workflow.root, workflow.worktree, workflow.mode, workflow.full_access, workflow.run.id());
  });
}

bool RunTable::ConsumeFire(const api::Run& run, int64_t previous_fire_ms) {
  // Of two callers that both read 1000 as the mark, the first moves it; the second finds no row
  // with 1000 and gets false.
  return db_.Exec("UPDATE automations SET last_scheduled_at_ms = ? WHERE id = ? AND last_scheduled_at_ms = ?",
                  run.scheduled_at_ms(), run.automation_id(), previous_fire_ms);
}

std::optional<api::Run> RunTable::Get(const std::string& id) {
  Runs found = queryRuns("id = ?", id);
  return found.empty() ? std::nullopt : std::optional(std::move(found.front()));
}

std::optional<WorkflowRun> RunTable::GetWorkflowRun(const std::string& id) {
  const auto read = [&](const sqlite::Row& row) {
    // The outer query has found the row, so Get() has a value here.
    WorkflowRun workflow{.run = Get(id).value()};
    row.Scan(workflow.spec, workflow.root, workflow.worktree, workflow.mode, workflow.full_access);
    return workflow;
  };
  return db_.QueryOne(read, "SELECT spec, root_run_id, worktree, mode, full_access FROM runs WHERE id = ? AND kind = 1",
                      id);
}

std::optional<RunMarks> RunTable::Marks(const std::string& id) {
  const auto read = [](const sqlite::Row& row) {
    RunMarks marks;
    row.Scan(marks.kind, marks.dispatched, marks.start_unanswered, marks.created_at_ms, marks.not_before_ms);
    return marks;
  };
  return db_.QueryOne(
      read, "SELECT kind, dispatched, start_unanswered, created_at_ms, not_before_ms FROM runs WHERE id = ?", id);
}

bool RunTable::IsWorkflowRun(const std::string& id) { return count("id = ? AND kind = 1", id); }

bool RunTable::RunGoing(const std::string& id) { return count("id = ? AND state = 2", id); }

bool RunTable::UpdateRun(const api::Run& run, api::RunState from) {
  const bool updated =
      db_.Exec(fmt::format("UPDATE runs SET {} WHERE id = ? AND state = ?", changingColumns().assignments()),
               changingColumns().Of(run), run.id(), from);
  // Saving results while the state stays at `from` wakes no watcher.
  if (updated && run.state() != from) moved_.NotifyAll();
  return updated;
}

std::optional<api::Run> RunTable::End(const std::string& id, api::RunState state, std::string_view reason,
                                      int64_t now_ms, std::initializer_list<api::RunState> from) {
  const std::string update =
      fmt::format("UPDATE runs SET state = ?, reason = ?, finished_at_ms = ? WHERE id = ? AND state IN ({})",
                  sqlite::Placeholders(from.size()));
  // Update and read share a transaction, so the run returned is as this call left it. nullopt
  // means that the run is missing or in none of the states `from`.
  return db_.Transaction([&] { return db_.Exec(update, state, reason, now_ms, id, from) ? Get(id) : std::nullopt; });
}

void RunTable::MarkDispatched(const std::string& id, const std::string& node_id) {
  // From here on a running run is listed by UnconfirmedStarts(), until MarkStartAnswered() clears
  // the last of these marks.
  db_.Exec("UPDATE runs SET node_id = ?, dispatched = 1, start_unanswered = 1 WHERE id = ?", node_id, id);
}

void RunTable::UnmarkDispatched(const std::string& id) {
  // start_unanswered can stay as it is, since UnconfirmedStarts() asks for dispatched = 1 too.
  db_.Exec("UPDATE runs SET dispatched = 0 WHERE id = ? AND state = 2", id);
}

void RunTable::PinNode(const std::string& id, const std::string& node_id) {
  db_.Exec("UPDATE runs SET node_id = ? WHERE id = ?", node_id, id);
}

void RunTable::SetDraining(const std::string& id) { db_.Exec("UPDATE runs SET draining = 1 WHERE id = ?", id); }

void RunTable::ForgetLogPaths(const std::string& id) {
  db_.Transaction([&] {
    db_.Exec("UPDATE runs SET log_path = '' WHERE id = ?", id);
    db_.Exec("UPDATE run_steps SET log_path = '' WHERE run_id = ?", id);
  });
}

void RunTable::SetLogTail(const std::string& id, const std::string& tail) {
  db_.Exec("UPDATE runs SET log_tail = ? WHERE id = ?", tail, id);
}

std::string RunTable::LogTail(const std::string& id) {
  return db_.QueryValue<std::string>("SELECT log_tail FROM runs WHERE id = ?", id).value_or("");
}

RunTable::Runs RunTable::RunsIn(RunKind kind, api::RunState state) {
  return queryRuns(fmt::format("kind = ? AND state = ? {}", kOldestFirst), kind, state);
}

// Through the index of the runs in flight, which holds no more of them than this automation's: ordered through the
// index of its runs, it would walk every run that it ever had.
RunTable::Runs RunTable::ActiveOf(const std::string& automation_id) {
  return queryRuns("automation_id = ? AND state IN (1, 2) ORDER BY +created_at_ms, rowid", automation_id);
}

RunTable::Runs RunTable::ActiveIn(const std::string& workspace_id) {
  // The plus rules out the Space's index, which covers its whole history, while few rows are in
  // these two states.
  return queryRuns(fmt::format("+workspace_id = ? AND state IN (1, 2) {}", kOldestFirst), workspace_id);
}

RunTable::Runs RunTable::TopLevelOf(const std::string& automation_id) {
  return queryRuns(fmt::format("automation_id = ? AND +parent_run_id = '' {}", kOldestFirst), automation_id);
}

RunTable::Runs RunTable::ListRuns(const std::string& workspace_id, const std::string& automation_id, uint32_t limit) {
  // With an automation given, the plus takes the Space's index out of the choice and leaves the
  // automation's, which is narrower. ListRuns("", "a1", 20) asks for "? = '' AND automation_id =
  // ?", and the first test is true for all rows.
  const std::string_view space_column = automation_id.empty() ? "workspace_id" : "+workspace_id";
  return queryRuns(fmt::format("{} AND {} {}", matching(space_column, workspace_id),
                               matching("automation_id", automation_id), kNewestFirst),
                   workspace_id, automation_id, limit);
}

RunTable::Runs RunTable::RecentTopLevel(const std::string& workspace_id, uint32_t limit) {
  return queryRuns(fmt::format("workspace_id = ? AND +parent_run_id = '' {}", kNewestFirst), workspace_id, limit);
}

std::vector<api::RunState> RunTable::RecentStates(const std::string& automation_id, uint32_t limit) {
  auto states =
      db_.QueryAll([](const sqlite::Row& row) { return row.Get<api::RunState>(0); },
                   fmt::format("SELECT state FROM runs WHERE automation_id = ? AND {} {}", kReportable, kNewestFirst),
                   automation_id, limit);
  // The latest runs are picked first and then turned round: of runs 1 to 5 with limit 3, the query
  // gives 5, 4, 3 and the caller gets 3, 4, 5. Sorting upwards in SQL would pick 1, 2, 3 instead.
  std::ranges::reverse(states);
  return states;
}

RunTable::Runs RunTable::InboxRuns(const std::string& workspace_id, bool unread_only, uint32_t limit) {
  // For unread runs there is a partial index in order of creation, idx_runs_unread_created, so the
  // Space's index is kept out.
  const std::string_view space_column = unread_only ? "+workspace_id" : "workspace_id";
  return queryRuns(fmt::format("{} AND {} AND {} {} {}", matching(space_column, workspace_id), kReportable, kNotRetried,
                               unread_only ? "AND read_at_ms = 0" : "", kNewestFirst),
                   workspace_id, limit);
}

uint32_t RunTable::InboxUnread(const std::string& workspace_id) {
  // Counting from an index alone and taking off the few retried runs reads far less than testing every run.
  const auto unread = [&](std::string_view plus) {
    return fmt::format("{0}read_at_ms = 0 AND {0}{1} AND {2}", plus, matching("workspace_id", workspace_id),
                       kReportable);
  };
  // With 5 unread runs of which 2 were retried, the result is 3. IN takes a run once however many
  // retries name it, and the second count covers a part of the first, so the difference cannot
  // fall below 0. The pluses in the second count steer SQLite to the look-up by id. The Space's id
  // is bound once for each count.
  return *db_.QueryValue<uint32_t>(
      fmt::format("SELECT (SELECT COUNT(*) FROM runs WHERE {}) - (SELECT COUNT(*) FROM runs WHERE {} AND id IN "
                  "(SELECT retry_of FROM runs WHERE retry_of != ''))",
                  unread(""), unread("+")),
      workspace_id, workspace_id);
}

void RunTable::MarkInboxRead(const std::string& workspace_id, int64_t now_ms) {
  // These are the inbox's own conditions, so a retried run keeps read_at_ms 0; InboxUnread() takes
  // such runs off its count.
  db_.Exec(fmt::format("UPDATE runs SET read_at_ms = ? WHERE read_at_ms = 0 AND {} AND {} AND {}",
                       matching("workspace_id", workspace_id), kReportable, kNotRetried),
           now_ms, workspace_id);
}

void RunTable::MarkRead(const Strings& ids, int64_t at_ms) {
  db_.Transaction([&] {
    for (const std::string& id : ids) {
      // A run read at 500 stays at 500 when it is marked at 900, while an at_ms of 0 passes the
      // first test and clears the mark.
      db_.Exec("UPDATE runs SET read_at_ms = ?1 WHERE id = ?2 AND (?1 = 0 OR read_at_ms = 0)", at_ms, id);
    }
  });
}

bool RunTable::Active(const std::string& automation_id) {
  return count("automation_id = ? AND state IN (1, 2)", automation_id);
}

int RunTable::CountRunning() { return count("state = 2"); }

bool RunTable::AnyInFlight() { return count("state IN (1, 2)") > 0; }

int RunTable::CountRunning(RunKind kind) { return count("state = 2 AND kind = ?", kind); }

int RunTable::RunningOn(const std::string& node_id) { return count("state = 2 AND node_id = ?", node_id); }

Strings RunTable::UnconfirmedStarts(RunKind kind) {
  return db_.QueryAll([](const sqlite::Row& row) { return row.Text(0); },
                      "SELECT node_id FROM runs WHERE state = 2 AND kind = ? AND dispatched = 1 AND node_id != '' "
                      "AND start_unanswered = 1",
                      kind);
}

void RunTable::MarkStartAnswered(const std::string& id) {
  // The test on start_unanswered makes a repeated answer write nothing.
  db_.Exec("UPDATE runs SET start_unanswered = 0 WHERE id = ? AND start_unanswered = 1", id);
}

// Runs without a branch store '', so the second test keeps an empty name from counting as taken.
bool RunTable::BranchTaken(const std::string& branch) { return count("branch = ? AND branch != ''", branch); }

bool RunTable::Retried(const std::string& id) { return count("retry_of = ? AND retry_of != ''", id); }

bool RunTable::HasRunAfter(const std::string& automation_id, const std::string& finished_run_id) {
  // The plus leaves the look-up to the index on after_of, so the automation's whole history is not
  // walked.
  return count("+automation_id = ? AND after_of = ? AND after_of != ''", automation_id, finished_run_id);
}

}  // namespace orvane::automations
