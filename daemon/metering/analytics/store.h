// The analytics database, db.sqlite in the data directory, and the store that writes events into it. The store is the
// only writer of event rows; the backend exporter reads rows and keeps its cursors through it. The OTLP sender, the
// retention cleaner and the statistics reader open the same file through connections of their own.
#pragma once

#include <memory>

#include "base/sqlite.h"
#include "metering/analytics/events.h"

namespace orvane::metering {

inline constexpr std::string_view kAnalyticsFile = "db.sqlite";

// Opens db.sqlite for one of its writers (`role` names it in errors) and applies the schema, creating what is missing
// and adding the columns of later versions.
std::unique_ptr<sqlite::Database> OpenAnalyticsDB(const Path& data_dir, std::string_view role, Duration busy_timeout,
                                                  bool synchronous_full = false);

// Export rows, as the exporters read them.
struct TokenUsageRow {
  int64_t row_id = 0;
  std::string dedup_key;
  int64_t ts_ms = 0;
  std::string session_id, workspace_id, agent, model;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, messages = 0;
};
struct CommandRow {
  int64_t row_id = 0;
  std::string dedup_key;
  int64_t ts_ms = 0;
  std::string session_id, workspace_id, agent, command;
  int exit_code = 0;
  int64_t duration_ms = 0, output_tokens = 0;
  std::string source, tool;
};
struct LifecycleRow {
  int64_t row_id = 0;
  std::string dedup_key, session_id, workspace_id, agent;
  int64_t created_at_ms = 0, exited_at_ms = 0;
  int exit_code = -1;
  std::string reason;
  int window_type = 0;
  int64_t active_from_ms = 0, active_to_ms = 0, turns = 0;
};

// How long an exporter waits for a command's outcome before it sends the rows behind it.
inline constexpr Duration kCommandResultWait = 15min;

// Thread-safe: its one connection serialises the sink's writer and the exporter.
// Why a window's lifecycle row was closed by a start of the daemon rather than by the window's end.
inline constexpr std::string_view kOrphanReason = "daemon_restart";

class Store {
 public:
  // Throws "analytics: ..." when the file or its schema cannot be opened.
  static std::unique_ptr<Store> Open(const Path& data_dir);

  explicit Store(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}

  // One statement; throws the database's error.
  void Record(const Event& event);

  // Closes the lifecycle rows that are still open, with the reason kOrphanReason. Returns how many. A window that has
  // lived on in its supervisor is seen starting again: that opens its row once more, until its real end.
  int64_t FinalizeOrphans(Time now);

  void Close() { db_->Close(); }
  sqlite::Database& db() { return *db_; }

  // A missing cursor is 0.
  int64_t Cursor(std::string_view key);
  void SetCursor(std::string_view key, int64_t position);
  std::vector<TokenUsageRow> ReadTokenUsage(int64_t after_row_id, int limit);
  // Stops before the first command still waiting for its outcome, unless that is older than kCommandResultWait.
  std::vector<CommandRow> ReadCommands(int64_t after_row_id, int limit, Time now);
  // Ended windows, by exit time and then row id.
  std::vector<LifecycleRow> ReadLifecycleExited(int64_t after_exit_ms, int limit);

 private:
  std::unique_ptr<sqlite::Database> db_;
};

// The Unix milliseconds of `t`; 0 for an unset time.
inline int64_t TsMillis(Time t) { return t == Time{} ? 0 : UnixMs(t); }

// Shared by the exporters.
int64_t CommandHoldBack(sqlite::Database& db, int64_t after_row_id, Time now);
std::vector<TokenUsageRow> ReadTokenRows(sqlite::Database& db, int64_t after_row_id, int limit);
std::vector<CommandRow> ReadCommandRows(sqlite::Database& db, int64_t after_row_id, int64_t below_row_id, int limit);
LifecycleRow ScanLifecycle(const sqlite::Row& row);
inline constexpr std::string_view kLifecycleColumns =
    "rowid, dedup_key, session_id, workspace_id, agent, created_at, exited_at, exit_code, reason, window_type, "
    "active_from, active_to, turns";

}  // namespace orvane::metering
