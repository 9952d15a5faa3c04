/*
 * Reads and writes the rows of `run_steps` and keeps the counter in `runs` that numbers them.
 * Shared column lists supply the names, placeholders, assignments and bound values of the larger
 * statements, so the order of a list and the order of the arguments beside it must agree. A step
 * is inserted, marked dispatched, updated as it progresses and then finished. Conditions in the
 * SQL, not checks in C++, decide whether a write still applies, so a late or repeated call usually
 * just matches no row.
 */
#include "automations/store/step_table.h"

#include "automations/store/columns.h"

namespace orvane::automations {
namespace {

// What a step's end sets: a part of its row.
const Columns& endColumns() {
  static const Columns list(api::StepRun::descriptor(), {"state",
                                                         "finished_at_ms",
                                                         "exit_code",
                                                         "error",
                                                         "cost_usd",
                                                         "input_tokens",
                                                         "output_tokens",
                                                         {"session_id", "agent_session_id"},
                                                         "log_path",
                                                         "cwd",
                                                         "model",
                                                         "error_kind"});
  return list;
}

const Columns& columns() {
  // The second list holds the columns passed one by one. `readStep` and `InsertStep` give them in
  // this same order, so a new column goes to the same place in all three.
  static const Columns list =
      endColumns().With({"id", "path", "attempt", "step_id", "kind", "role", "agent", "started_at_ms", "child_run_id",
                         "activity", "tool_calls", "activity_at_ms"},
                        {"run_id", "seq", "dispatched", "worktree", "timeout_min", "output", "structured", "commits",
                         "start_unanswered"});
  return list;
}

// `log_tail` is written here but is absent from `columns()`, so the ordinary reads of a step do
// not load it; `LogTail` fetches it alone.
const Columns& resultColumns() {
  static const Columns list = endColumns().With({"tool_calls"}, {"output", "structured", "commits", "log_tail"});
  return list;
}

// `activity_at_ms` is left out because `ProgressStep` compares this list with the stored row and
// sets the time separately.
const Columns& progressColumns() {
  static const Columns list(api::StepRun::descriptor(),
                            {"cwd", "log_path", {"session_id", "agent_session_id"}, "activity", "tool_calls"});
  return list;
}

StepRow readStep(const sqlite::Row& source) {
  StepRow row;
  columns().Read(source, row.step, row.run_id, row.seq, row.dispatched, row.worktree, row.timeout_min, row.output,
                 row.structured, row.commits, row.start_unanswered);
  // Only the copy in the message is cut to `kResultMaxBytes`; `row.output` keeps the stored text.
  row.step.set_output(EllipsizeBytes(row.answer(), kResultMaxBytes));
  return row;
}

// The condition goes into the SQL as it is, so callers pass fixed text and bind their values to
// its `?`.
std::string select(std::string_view condition) {
  return fmt::format("SELECT {} FROM run_steps WHERE {} ORDER BY seq", columns().names(), condition);
}

}  // namespace

std::optional<StepRow> StepTable::Get(const std::string& id) { return db_.QueryOne(readStep, select("id = ?"), id); }

std::vector<StepRow> StepTable::RunSteps(const std::string& run_id) {
  return db_.QueryAll(readStep, select("run_id = ?"), run_id);
}

std::vector<StepRow> StepTable::ActiveSteps(const std::string& run_id) {
  return db_.QueryAll(readStep, select("run_id = ? AND state = 2"), run_id);
}

bool StepTable::InsertStep(const StepRow& row) {
  return db_.Transaction([&] {
    // Testing the run and inserting the step are one statement, so the run cannot end in between.
    // `run_id` is bound twice: as a column and, last, for the EXISTS. A missing or ended run gives
    // false.
    const bool inserted = db_.Exec(
        fmt::format("INSERT INTO run_steps ({}) SELECT {} WHERE EXISTS (SELECT 1 FROM runs WHERE id = ? AND state = 2)",
                    columns().names(), columns().placeholders()),
        columns().Of(row.step), row.run_id, row.seq, row.dispatched, row.worktree, row.timeout_min, row.output,
        row.structured, row.commits, row.start_unanswered, row.run_id);
    if (inserted) {
      // MAX keeps the counter from going back: with 5 stored, a step numbered 3 leaves it at 5. As
      // the counter lives in the run, deleting a step does not lower it.
      db_.Exec("UPDATE runs SET last_step_seq = MAX(last_step_seq, ?) WHERE id = ?", row.seq, row.run_id);
    }
    return inserted;
  });
}

// This reserves nothing: two calls with no insert between them return the same number. A missing
// run gives 1.
int StepTable::NextSeq(const std::string& run_id) {
  return db_.QueryValue<int>("SELECT last_step_seq + 1 FROM runs WHERE id = ?", run_id).value_or(1);
}

// The first end wins, since a row that has left state 2 no longer matches. Setting `dispatched`
// also puts the finished step out of reach of `DeleteStep`.
bool StepTable::FinishStep(const StepRow& row) {
  return db_.Exec(
      fmt::format("UPDATE run_steps SET {}, dispatched = 1 WHERE id = ? AND state = 2", resultColumns().assignments()),
      resultColumns().Of(row.step), row.output, row.structured, row.commits, row.log_tail, row.step.id());
}

bool StepTable::ProgressStep(const api::StepRun& step) {
  const Columns& watched = progressColumns();
  const auto values = watched.Of(step);
  // The values are bound twice, for the assignments and for the comparison. If `tool_calls` goes
  // from 3 to 4, the row and its time are written; if all the watched columns are equal, nothing
  // is, not even the time.
  return db_.Exec(fmt::format("UPDATE run_steps SET {}, activity_at_ms = ? WHERE id = ? AND state = 2 AND ({}) != ({})",
                              watched.assignments(), watched.names(), watched.placeholders()),
                  values, step.activity_at_ms(), step.id(), values);
}

void StepTable::DeleteStep(const std::string& id) {
  db_.Exec("DELETE FROM run_steps WHERE id = ? AND dispatched = 0", id);
}

// A child run is the hub's own; a start handed to a node is unanswered until the node answers for it.
void StepTable::MarkStepDispatched(const std::string& id, const std::string& child_run_id) {
  db_.Exec("UPDATE run_steps SET dispatched = 1, child_run_id = ?, start_unanswered = ? WHERE id = ?", child_run_id,
           child_run_id.empty(), id);
}

// This makes the step deletable again and takes it out of `UnconfirmedStarts`, which asks for
// `dispatched = 1`; `start_unanswered` itself stays as it was.
void StepTable::UnmarkStepDispatched(const std::string& id) {
  db_.Exec("UPDATE run_steps SET dispatched = 0 WHERE id = ? AND state = 2", id);
}

void StepTable::MarkStepStartAnswered(const std::string& id) {
  db_.Exec("UPDATE run_steps SET start_unanswered = 0 WHERE id = ? AND start_unanswered = 1", id);
}

std::string StepTable::LogTail(const std::string& id) {
  return db_.QueryValue<std::string>("SELECT log_tail FROM run_steps WHERE id = ?", id).value_or("");
}

Totals StepTable::LiveTotals(const std::string& run_id) {
  Totals totals;
  for (const sqlite::Row& row :
       db_.Query("SELECT TOTAL(cost_usd), saturating_sum(input_tokens), saturating_sum(output_tokens) "
                 "FROM run_steps WHERE run_id = ? AND state != 2",
                 run_id)) {
    row.Scan(totals.cost_usd, totals.input_tokens, totals.output_tokens);
  }
  return totals;
}

int StepTable::CountSteps(api::StepKind kind) {
  // COUNT without GROUP BY returns a row even when nothing matches, so the dereference holds.
  return *db_.QueryValue<int>(
      "SELECT COUNT(*) FROM run_steps step JOIN runs run ON run.id = step.run_id "
      "WHERE step.state = 2 AND step.kind = ? AND run.state = 2",
      kind);
}

Strings StepTable::UnconfirmedStarts(api::StepKind kind) {
  return db_.QueryAll([](const sqlite::Row& row) { return row.Text(0); },
                      "SELECT run.node_id FROM run_steps step JOIN runs run ON run.id = step.run_id "
                      "WHERE step.state = 2 AND step.kind = ? AND run.state = 2 AND step.dispatched = 1 "
                      "AND step.start_unanswered = 1 AND run.node_id != ''",
                      kind);
}

// A step whose run is missing altogether is closed too, as its `run_id` is not in the subquery
// either.
void StepTable::CloseOrphans(int64_t now_ms) {
  db_.Exec(
      "UPDATE run_steps SET state = 6, finished_at_ms = ?, error = 'cancelled', dispatched = 1 "
      "WHERE state = 2 AND run_id NOT IN (SELECT id FROM runs WHERE state IN (1, 2))",
      now_ms);
}

}  // namespace orvane::automations
