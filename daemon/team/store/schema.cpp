/*
 * Builds the team database from an ordered list of SQL scripts, where a script's place in the
 * list, counted from 1, is the schema version that it leads to. MigrateSchema reads the version
 * kept in the file, refuses one beyond the end of the list, and hands the list to the database,
 * which runs the scripts that the file has not had. The scripts hold no data of the caller's, so
 * the stored version alone decides what runs.
 */
#include "team/store/schema.h"

#include "base/text.h"

namespace orvane::team {
namespace {

// Never change a step: add one.
constexpr const char* kSteps[] = {
    R"(CREATE TABLE employees (
         id TEXT PRIMARY KEY,
         workspace_id TEXT NOT NULL,
         name TEXT NOT NULL,
         role TEXT NOT NULL DEFAULT '',
         color TEXT NOT NULL DEFAULT '',
         agent TEXT NOT NULL,
         chat_settings TEXT NOT NULL DEFAULT '{}',
         job_description TEXT NOT NULL DEFAULT '',
         own_worktree INTEGER NOT NULL DEFAULT 0,
         worktree_branch TEXT NOT NULL DEFAULT '',
         created_ms INTEGER NOT NULL,
         updated_ms INTEGER NOT NULL);
       CREATE INDEX idx_employees_workspace ON employees (workspace_id);
       CREATE TABLE segments (
         employee_id TEXT NOT NULL,
         idx INTEGER NOT NULL,
         agent TEXT NOT NULL,
         agent_session_id TEXT NOT NULL DEFAULT '',
         window_id TEXT NOT NULL DEFAULT '',
         cwd TEXT NOT NULL DEFAULT '',
         reason INTEGER NOT NULL DEFAULT 0,
         base INTEGER NOT NULL DEFAULT 0,
         end_size INTEGER NOT NULL DEFAULT -1,
         prompt_hash TEXT NOT NULL DEFAULT '',
         started_ms INTEGER NOT NULL,
         ended_ms INTEGER NOT NULL DEFAULT 0,
         PRIMARY KEY (employee_id, idx));
       CREATE INDEX idx_segments_employee ON segments (employee_id, idx))",

    "ALTER TABLE employees ADD COLUMN avatar TEXT NOT NULL DEFAULT ''",

    "ALTER TABLE segments ADD COLUMN memory_snapshot TEXT NOT NULL DEFAULT ''",

    R"(ALTER TABLE segments ADD COLUMN node_id TEXT NOT NULL DEFAULT '';
       ALTER TABLE segments ADD COLUMN synced_size INTEGER NOT NULL DEFAULT 0)",

    R"(CREATE TABLE IF NOT EXISTS memory_tombstones (
         employee_id TEXT NOT NULL,
         fact_key TEXT NOT NULL,
         removed_at_ms INTEGER NOT NULL,
         PRIMARY KEY (employee_id, fact_key));
       CREATE INDEX IF NOT EXISTS idx_memory_tombstones_removed ON memory_tombstones (removed_at_ms);
       CREATE TABLE IF NOT EXISTS memory_journal (
         id TEXT PRIMARY KEY,
         employee_id TEXT NOT NULL,
         trigger INTEGER NOT NULL DEFAULT 0,
         status INTEGER NOT NULL DEFAULT 0,
         reason TEXT NOT NULL DEFAULT '',
         summary TEXT NOT NULL DEFAULT '',
         facts_added INTEGER NOT NULL DEFAULT 0,
         facts_filed INTEGER NOT NULL DEFAULT 0,
         facts_removed INTEGER NOT NULL DEFAULT 0,
         readd_pruned INTEGER NOT NULL DEFAULT 0,
         topics_json TEXT NOT NULL DEFAULT '[]',
         diff_preview TEXT NOT NULL DEFAULT '',
         agent TEXT NOT NULL DEFAULT '',
         model TEXT NOT NULL DEFAULT '',
         input_tokens INTEGER NOT NULL DEFAULT 0,
         output_tokens INTEGER NOT NULL DEFAULT 0,
         cost_usd REAL NOT NULL DEFAULT 0,
         before_hash TEXT NOT NULL DEFAULT '',
         after_hash TEXT NOT NULL DEFAULT '',
         cursor_from INTEGER NOT NULL DEFAULT 0,
         cursor_to INTEGER NOT NULL DEFAULT 0,
         started_at_ms INTEGER NOT NULL DEFAULT 0,
         finished_at_ms INTEGER NOT NULL DEFAULT 0);
       CREATE INDEX IF NOT EXISTS idx_memory_journal_employee ON memory_journal (employee_id, finished_at_ms DESC);
       ALTER TABLE employees ADD COLUMN tidy_enabled INTEGER NOT NULL DEFAULT 0;
       ALTER TABLE employees ADD COLUMN tidy_daily_at TEXT NOT NULL DEFAULT '';
       ALTER TABLE employees ADD COLUMN tidy_model TEXT NOT NULL DEFAULT '';
       ALTER TABLE employees ADD COLUMN tidy_cursor_offset INTEGER NOT NULL DEFAULT 0;
       ALTER TABLE employees ADD COLUMN tidy_last_scheduled_ms INTEGER NOT NULL DEFAULT 0)",
};

}  // namespace

// The store calls this on a connection that it has not published yet, so a throw from here leaves
// the store closed instead of open on a half-known schema.
void MigrateSchema(sqlite::Database& db) {
  const int version = Wrapping("team: read user_version", [&] { return db.UserVersion(); });
  // A version equal to the number of steps is current and passes. With five steps, 5 is accepted
  // and 6 throws. std::ssize is signed, which keeps the comparison with an int free of a
  // conversion to unsigned.
  if (version > std::ssize(kSteps)) {
    throw Error("team: database schema version {} is newer than supported {}", version, std::size(kSteps));
  }
  // The list is handed over whole, finished steps included, because a step is known by its
  // position. Leaving out the finished ones here would renumber the rest.
  std::vector<sqlite::Database::Migration> steps;
  // Captures the pointer by value: the loop variable is gone by the time a step runs, while the
  // literal that it points to lives as long as the program.
  for (const char* sql : kSteps) steps.push_back([sql](sqlite::Database& db) { db.Script(sql); });
  // Turns the database's wording into the team's: "step 5: duplicate column" becomes "team:
  // migration v5: duplicate column".
  if (const auto error = Try([&] { db.Migrate(steps); })) {
    throw error->WithMessage(fmt::format("team: migration v{}", TrimPrefix(error->message(), "step ")));
  }
}

}  // namespace orvane::team
