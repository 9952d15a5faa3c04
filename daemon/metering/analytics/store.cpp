/*
 * Opens the analytics database, brings its schema up to date, and turns events into rows that
 * exporters read back in batches. Record gives each row a unique key, so an event delivered twice
 * does not count twice; for commands and windows a later event may complete the row that is
 * already there. Token and command readers page by rowid, ended windows by exit time, and the
 * caller keeps its position with Cursor and SetCursor. Because a command's outcome can arrive
 * after its row, CommandHoldBack limits how far the command reader may go.
 */
#include "metering/analytics/store.h"

#include "base/log.h"

namespace orvane::metering {
namespace {

// Only recorded in the file. Which columns get added is decided by looking at the tables, not by
// this number.
constexpr int kSchemaVersion = 2;

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added here must also be
// listed in kMigrations to reach older files. In the lifecycle table exited_at = 0 marks a window
// that is still open.
constexpr std::string_view kTables = R"(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS analytics_token_usage (
  dedup_key TEXT NOT NULL UNIQUE, ts INTEGER NOT NULL, install_id TEXT NOT NULL, session_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL, agent TEXT NOT NULL, model TEXT NOT NULL, input INTEGER NOT NULL,
  output INTEGER NOT NULL, cache_read INTEGER NOT NULL, cache_write INTEGER NOT NULL, messages INTEGER NOT NULL,
  cache_write_5m INTEGER NOT NULL DEFAULT 0, cache_write_1h INTEGER NOT NULL DEFAULT 0,
  answer_key TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS analytics_command (
  dedup_key TEXT NOT NULL UNIQUE, ts INTEGER NOT NULL, install_id TEXT NOT NULL, session_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL, agent TEXT NOT NULL, command TEXT NOT NULL, exit_code INTEGER NOT NULL DEFAULT -1,
  duration_ms INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL,
  tool TEXT NOT NULL DEFAULT '', wrapped INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '',
  sub TEXT NOT NULL DEFAULT '', tool_use_id TEXT NOT NULL DEFAULT '', resulted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS analytics_tool_result (
  dedup_key TEXT NOT NULL UNIQUE, ts INTEGER NOT NULL, install_id TEXT NOT NULL, session_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL, agent TEXT NOT NULL, tool_use_id TEXT NOT NULL DEFAULT '', tool TEXT NOT NULL DEFAULT '',
  chars INTEGER NOT NULL DEFAULT 0, tokens_est INTEGER NOT NULL DEFAULT 0, is_error INTEGER NOT NULL DEFAULT 0,
  text_blocks INTEGER NOT NULL DEFAULT 0, images INTEGER NOT NULL DEFAULT 0, subagent_tokens INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS analytics_session_lifecycle (
  dedup_key TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL, exited_at INTEGER NOT NULL, install_id TEXT NOT NULL,
  session_id TEXT NOT NULL UNIQUE, workspace_id TEXT NOT NULL, agent TEXT NOT NULL,
  exit_code INTEGER NOT NULL DEFAULT -1, reason TEXT NOT NULL DEFAULT '', window_type INTEGER NOT NULL,
  active_from INTEGER NOT NULL, active_to INTEGER NOT NULL, turns INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS analytics_export_cursor (
  table_name TEXT NOT NULL PRIMARY KEY, last_rowid INTEGER NOT NULL DEFAULT 0);
)";

// Columns of later versions, added to a file of an earlier one.
constexpr struct {
  // The definition must carry a default: SQLite refuses to add a NOT NULL column without one, and
  // existing rows take that value.
  const char *table, *column, *definition;
} kMigrations[] = {
    {"analytics_token_usage", "cache_write_5m", "INTEGER NOT NULL DEFAULT 0"},
    {"analytics_token_usage", "cache_write_1h", "INTEGER NOT NULL DEFAULT 0"},
    {"analytics_token_usage", "answer_key", "TEXT NOT NULL DEFAULT ''"},
    {"analytics_command", "tool_use_id", "TEXT NOT NULL DEFAULT ''"},
    {"analytics_command", "resulted", "INTEGER NOT NULL DEFAULT 0"},
};

// The answer_key index is unique but partial: rows with an empty key, including those that got the
// column by migration, are left out of it and never collide with each other.
constexpr std::string_view kIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_token_usage_ts ON analytics_token_usage(ts);
CREATE INDEX IF NOT EXISTS idx_token_usage_session_id ON analytics_token_usage(session_id);
CREATE INDEX IF NOT EXISTS idx_token_usage_ws_ts ON analytics_token_usage(workspace_id, ts);
CREATE UNIQUE INDEX IF NOT EXISTS idx_token_usage_answer ON analytics_token_usage(answer_key) WHERE answer_key != '';
CREATE INDEX IF NOT EXISTS idx_command_ts ON analytics_command(ts);
CREATE INDEX IF NOT EXISTS idx_command_session_id ON analytics_command(session_id);
CREATE INDEX IF NOT EXISTS idx_command_session_tool ON analytics_command(session_id, tool_use_id);
CREATE INDEX IF NOT EXISTS idx_tool_result_ts ON analytics_tool_result(ts);
CREATE INDEX IF NOT EXISTS idx_tool_result_session_id ON analytics_tool_result(session_id);
CREATE INDEX IF NOT EXISTS idx_tool_result_session_tool ON analytics_tool_result(session_id, tool_use_id);
CREATE INDEX IF NOT EXISTS idx_lifecycle_session_id ON analytics_session_lifecycle(session_id);
CREATE INDEX IF NOT EXISTS idx_lifecycle_created_at ON analytics_session_lifecycle(created_at);
)";

// The order matters. Tables come first so that there is something to alter, and indexes last
// because two of them use the migrated columns answer_key and tool_use_id; on an older file they
// could not be created earlier.
void applySchema(sqlite::Database& db) {
  db.Script(std::string(kTables));
  db.Script("DROP TABLE IF EXISTS analytics_rtk_claim");
  for (const auto& step : kMigrations) {
    // SQLite has no IF NOT EXISTS for adding a column, and adding one twice is an error, so this
    // check is what lets the schema be applied at every open.
    if (db.HasColumn(step.table, step.column)) continue;
    Wrapping("migrate", [&] {
      Wrapping(fmt::format("{}.{}", step.table, step.column), [&] {
        db.Script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.table, step.column, step.definition));
      });
    });
  }
  db.Script(std::string(kIndexes));
}

// A file of the first generation may hold the version more than once, since its table had no unique index.
void setSchemaVersion(sqlite::Database& db) {
  // Keeps the first row of each version. Without this, creating the unique index below would fail
  // on a file with duplicates, and without that index OR IGNORE would add the version again at
  // every start. Rows of other versions stay, so the table may hold several numbers.
  db.Exec("DELETE FROM schema_version WHERE rowid NOT IN (SELECT MIN(rowid) FROM schema_version GROUP BY version)");
  db.Script("CREATE UNIQUE INDEX IF NOT EXISTS idx_schema_version_version ON schema_version(version)");
  db.Exec("INSERT OR IGNORE INTO schema_version(version) VALUES (?)", kSchemaVersion);
}

// "20260301140500.000000000", in the time's own zone, which is UTC here.
std::string keyTime(Time t) {
  const std::string text = TimeZone::Utc().Format("%Y%m%d%H%M%S", t);
  // The fraction is what remains of the nanoseconds after the whole seconds: 250 ms past 14:05:00
  // on 1 March 2026 gives "20260301140500.250000000". Nine padded digits keep the keys equal in
  // form.
  return fmt::format("{}.{:09d}", text, UnixNs(t) - UnixSeconds(t) * 1'000'000'000);
}

}  // namespace

std::unique_ptr<sqlite::Database> OpenAnalyticsDB(const Path& data_dir, std::string_view role, Duration busy_timeout,
                                                  bool synchronous_full) {
  const Path path = data_dir / std::string(kAnalyticsFile);
  std::unique_ptr<sqlite::Database> db;
  try {
    // WAL lets other connections read while one writes; two writers still exclude each other, and
    // the busy timeout is how long one waits for the other.
    db = std::make_unique<sqlite::Database>(path, sqlite::Options{.wal = true, .busy_timeout = busy_timeout});
    // This setting belongs to the connection and is not stored in the file, so it has to be made
    // at each open.
    if (synchronous_full) db->Script("PRAGMA synchronous = FULL");
  } catch (const Error& error) {
    throw error.Wrap("analytics: {} open {}", role, path);
  }
  try {
    applySchema(*db);
  } catch (const Error& error) {
    db->Close();
    throw error.Wrap("analytics: {} apply schema", role);
  }
  return db;
}

std::unique_ptr<Store> Store::Open(const Path& data_dir) {
  auto db = OpenAnalyticsDB(data_dir, "store", 5s);
  try {
    // Only the store records the version; the other users of OpenAnalyticsDB apply the schema
    // without touching it.
    setSchemaVersion(*db);
  } catch (const Error& error) {
    db->Close();
    throw error.Wrap("analytics: schema_version");
  }
  return std::make_unique<Store>(std::move(db));
}

void Store::Record(const Event& event) {
  sqlite::Database& db = *db_;
  // The branch is chosen at compile time from the event's type. The last one takes whatever is not
  // named before it, so a new event type needs a branch of its own above it.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TokenUsageEvent>) {
          // Without a key from the producer, one is built from session, model and time to the
          // nanosecond, so the same event gives the same key when it is sent again.
          const std::string key =
              e.dedup_key.empty() ? e.session_id + "|" + e.model + "|" + keyTime(e.ts) : e.dedup_key;
          // The first row wins. A row is also ignored when its non-empty answer_key is already
          // present, even if its dedup_key is new, so one answer is counted once.
          db.Exec(
              "INSERT OR IGNORE INTO analytics_token_usage (dedup_key, ts, install_id, session_id, workspace_id, "
              "agent, "
              "model, input, output, cache_read, cache_write, messages, cache_write_5m, cache_write_1h, answer_key) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              key, UnixMs(e.ts), e.install_id, e.session_id, e.workspace_id, e.agent, e.model, e.input, e.output,
              e.cache_read, e.cache_write, e.messages, e.cache_write_5m, e.cache_write_1h, e.answer_key);
        } else if constexpr (std::is_same_v<T, CommandEvent>) {
          const std::string key =
              e.dedup_key.empty() ? e.session_id + "|" + e.source + "|" + e.command + "|" + keyTime(e.ts) : e.dedup_key;
          // A command may come twice: first without its outcome, then with resulted = 1. The
          // second fills in exit code, duration and output tokens, while rowid, ts and the command
          // text stay. The WHERE keeps a repeat that has no outcome from wiping out one already
          // stored.
          db.Exec(
              "INSERT INTO analytics_command (dedup_key, ts, install_id, session_id, workspace_id, agent, command, "
              "exit_code, duration_ms, output_tokens, source, tool, tool_use_id, resulted) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET "
              "exit_code = excluded.exit_code, duration_ms = excluded.duration_ms, "
              "output_tokens = excluded.output_tokens, resulted = 1 WHERE excluded.resulted = 1",
              key, UnixMs(e.ts), e.install_id, e.session_id, e.workspace_id, e.agent, e.command, e.exit_code,
              e.duration_ms, e.output_tokens, e.source, e.tool, e.tool_use_id, e.resulted);
        } else if constexpr (std::is_same_v<T, ToolResultEvent>) {
          // The default key holds no time, so a result read again under the same tool_use_id is
          // ignored whatever its timestamp.
          const std::string key = e.dedup_key.empty() ? e.session_id + "|result:" + e.tool_use_id : e.dedup_key;
          db.Exec(
              "INSERT OR IGNORE INTO analytics_tool_result (dedup_key, ts, install_id, session_id, workspace_id, "
              "agent, "
              "tool_use_id, tool, chars, tokens_est, is_error, text_blocks, images, subagent_tokens) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              key, UnixMs(e.ts), e.install_id, e.session_id, e.workspace_id, e.agent, e.tool_use_id, e.tool, e.chars,
              e.tokens_est, e.is_error, e.text_blocks, e.image_blocks, e.subagent_tokens);
        } else {
          // One row per session. In the WHERE, the bare exited_at and reason are those of the
          // stored row. A finalized event always overwrites; any other does so only on a row that
          // FinalizeOrphans closed. For a window that outlived the daemon, such an event with an
          // unset exit time puts exited_at back to 0 and so reopens the row. A row that ended for
          // another reason is not reopened, and created_at and active_from keep their first
          // values.
          db.Exec(
              "INSERT INTO analytics_session_lifecycle (dedup_key, created_at, exited_at, install_id, session_id, "
              "workspace_id, agent, exit_code, reason, window_type, active_from, active_to, turns) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET "
              "exited_at = excluded.exited_at, exit_code = excluded.exit_code, reason = excluded.reason, "
              "active_to = excluded.active_to, turns = excluded.turns "
              "WHERE ? OR (exited_at > 0 AND reason = ?)",
              "sess:" + e.session_id, TsMillis(e.created_at), TsMillis(e.exited_at), e.install_id, e.session_id,
              e.workspace_id, e.agent, e.exit_code, e.reason, e.window_type, TsMillis(e.active_from),
              TsMillis(e.active_to), e.turns, e.finalized, kOrphanReason);
        }
      },
      event);
}

// Takes every open row, whoever wrote it, so it may run only before this run records windows of
// its own. The reason it leaves is what later allows Record to reopen a row.
int64_t Store::FinalizeOrphans(Time now) {
  return db_->Exec(
      "UPDATE analytics_session_lifecycle SET exited_at = ?, exit_code = -1, reason = ? WHERE exited_at = 0",
      TsMillis(now), kOrphanReason);
}

int64_t Store::Cursor(std::string_view key) {
  return Wrapping(fmt::format("analytics: cursor {}", key), [&] {
    return db_->QueryValue<int64_t>("SELECT last_rowid FROM analytics_export_cursor WHERE table_name = ?", key)
        .value_or(0);
  });
}

// Stores the position as given, even one lower than before; moving forward only is up to the
// caller.
void Store::SetCursor(std::string_view key, int64_t position) {
  Wrapping(fmt::format("analytics: set cursor {}", key), [&] {
    db_->Exec(
        "INSERT INTO analytics_export_cursor (table_name, last_rowid) VALUES (?, ?) "
        "ON CONFLICT(table_name) DO UPDATE SET last_rowid = excluded.last_rowid",
        key, position);
  });
}

// Pass the row_id of the last row received to get the next batch: after 1000 with a limit of 500,
// reading resumes at the first rowid above 1000. Scan goes by position, so its arguments must
// follow the column list.
std::vector<TokenUsageRow> ReadTokenRows(sqlite::Database& db, int64_t after_row_id, int limit) {
  return db.QueryAll(
      [](const sqlite::Row& row) {
        TokenUsageRow r;
        row.Scan(r.row_id, r.dedup_key, r.ts_ms, r.session_id, r.workspace_id, r.agent, r.model, r.input, r.output,
                 r.cache_read, r.cache_write, r.messages);
        return r;
      },
      "SELECT rowid, dedup_key, ts, session_id, workspace_id, agent, model, input, output, cache_read, cache_write, "
      "messages FROM analytics_token_usage WHERE rowid > ? ORDER BY rowid LIMIT ?",
      after_row_id, limit);
}

// Returns the first row that must not be sent yet, or 0 when there is none. Only transcript
// commands with a tool_use_id can hold others back. At 12:00 the cutoff is 11:45: a command from
// 11:50 without an outcome blocks, one from 11:44 no longer does, so a result that never comes
// cannot stop the export for good.
int64_t CommandHoldBack(sqlite::Database& db, int64_t after_row_id, Time now) {
  const int64_t cutoff = UnixMs(now - kCommandResultWait);
  return db
      .QueryValue<int64_t>(
          "SELECT MIN(rowid) FROM analytics_command WHERE rowid > ? AND resulted = 0 AND source = ? "
          "AND tool_use_id != '' AND ts > ?",
          after_row_id, kSourceTranscript, cutoff)
      .value_or(0);
}

// The upper bound is exclusive, and 0 means no bound. After row 10 with row 14 held back, rows 11
// to 13 are returned; if row 11 itself is held back, the result is empty although later rows
// exist.
std::vector<CommandRow> ReadCommandRows(sqlite::Database& db, int64_t after_row_id, int64_t below_row_id, int limit) {
  return db.QueryAll(
      [](const sqlite::Row& row) {
        CommandRow r;
        row.Scan(r.row_id, r.dedup_key, r.ts_ms, r.session_id, r.workspace_id, r.agent, r.command, r.exit_code,
                 r.duration_ms, r.output_tokens, r.source, r.tool);
        return r;
      },
      "SELECT rowid, dedup_key, ts, session_id, workspace_id, agent, command, exit_code, duration_ms, output_tokens, "
      "source, tool FROM analytics_command WHERE rowid > ? AND (? = 0 OR rowid < ?) ORDER BY rowid LIMIT ?",
      after_row_id, below_row_id, below_row_id, limit);
}

// Reads by position: a change to kLifecycleColumns has to be made here in the same place.
LifecycleRow ScanLifecycle(const sqlite::Row& row) {
  LifecycleRow r;
  row.Scan(r.row_id, r.dedup_key, r.session_id, r.workspace_id, r.agent, r.created_at_ms, r.exited_at_ms, r.exit_code,
           r.reason, r.window_type, r.active_from_ms, r.active_to_ms, r.turns);
  return r;
}

std::vector<TokenUsageRow> Store::ReadTokenUsage(int64_t after_row_id, int limit) {
  return Wrapping("analytics: read token_usage", [&] { return ReadTokenRows(*db_, after_row_id, limit); });
}

std::vector<CommandRow> Store::ReadCommands(int64_t after_row_id, int limit, Time now) {
  return Wrapping("analytics: read command",
                  [&] { return ReadCommandRows(*db_, after_row_id, CommandHoldBack(*db_, after_row_id, now), limit); });
}

// The position is an exit time, not a rowid, because windows do not end in the order their rows
// were made: row 5 may close after row 9 was already sent, and a rowid cursor would then pass it
// by.
std::vector<LifecycleRow> Store::ReadLifecycleExited(int64_t after_exit_ms, int limit) {
  return Wrapping("analytics: read lifecycle", [&] {
    return db_->QueryAll(ScanLifecycle,
                         fmt::format("SELECT {} FROM analytics_session_lifecycle WHERE exited_at > 0 AND exited_at > ? "
                                     "ORDER BY exited_at, rowid LIMIT ?",
                                     kLifecycleColumns),
                         after_exit_ms, limit);
  });
}

}  // namespace orvane::metering
