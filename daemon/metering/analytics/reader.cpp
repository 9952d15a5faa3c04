/*
 * Answers a usage query from a small pool of read-only SQLite connections. `UsageStats` takes a
 * permit and a connection, opens a transaction, sums the tokens for each period whose limits
 * `PeriodBounds` works out, lists the newest windows, and then rolls back and returns the
 * connection. The permit count equals the number of connections, which is what keeps the free list
 * from running empty.
 */
#include "metering/analytics/reader.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/sync.h"
#include "metering/analytics/store.h"

namespace orvane::metering {
namespace {

constexpr int kConnections = 2;
// How long a query waits on a locked database before it fails.
constexpr Duration kReaderBusyTimeout = 2s;

std::unique_ptr<sqlite::Database> openReadOnly(const Path& path) {
  auto db = std::make_unique<sqlite::Database>(
      path, sqlite::Options{.read_only = true, .wal = false, .busy_timeout = kReaderBusyTimeout});
  // A second guard beside the read-only open: SQLite itself then refuses statements that would
  // change the database.
  db->Script("PRAGMA query_only = ON");
  return db;
}

// Both ends of the period are inclusive. An aggregate without GROUP BY gives one row even when
// nothing matches, so `QueryOne` has a row to scan. `new_input` is fresh input plus cache writes:
// 10 and 5 give 15. The order in `Scan` must follow the SELECT list.
Bill bill(sqlite::Database& db, StatsWindow window, Time now, const TimeZone& zone, const std::string& workspace_id) {
  const auto [from, to] = PeriodBounds(window, now, zone);
  Bill result{.window = window, .from = from, .to = to};
  Wrapping("bill", [&] {
    db.QueryOne(
        [&](const sqlite::Row& row) {
          row.Scan(result.messages, result.windows, result.input, result.cache_write, result.cache_write_5m,
                   result.cache_write_1h, result.cache_read, result.output, result.new_input);
          return 0;
        },
        "SELECT saturating_sum(messages), COUNT(DISTINCT session_id), saturating_sum(input), "
        "saturating_sum(cache_write), saturating_sum(cache_write_5m), saturating_sum(cache_write_1h), "
        "saturating_sum(cache_read), saturating_sum(output), saturating_sum(input + cache_write) "
        "FROM analytics_token_usage WHERE ts >= ? AND ts <= ? AND (? = '' OR workspace_id = ?)",
        TsMillis(result.from), TsMillis(result.to), workspace_id, workspace_id);
  });
  return result;
}

// The limit is applied before the joins, so a window without usage still takes its place, with
// zeros. The token subquery repeats the same selection to sum only the windows listed; both must
// change together. An empty `workspace_id` switches the filter off.
std::vector<WindowStat> windows(sqlite::Database& db, const std::string& workspace_id) {
  return db.QueryAll(
      [](const sqlite::Row& row) {
        WindowStat stat;
        int64_t created = 0, exited = 0;
        row.Scan(stat.session_id, stat.agent, created, exited, stat.messages, stat.new_input, stat.cache_write_5m,
                 stat.cache_write_1h, stat.cache_read, stat.output, stat.tool_result_chars, stat.bash_chars);
        stat.created_at = FromUnixMs(created);
        // Zero in the table means not ended, and `exited_at` then stays unset instead of becoming
        // 1970.
        if (exited > 0) stat.exited_at = FromUnixMs(exited);
        return stat;
      },
      "SELECT l.session_id, l.agent, l.created_at, l.exited_at, "
      "IFNULL(t.messages, 0), IFNULL(t.new_input, 0), IFNULL(t.w5m, 0), IFNULL(t.w1h, 0), IFNULL(t.cache_read, 0), "
      "IFNULL(t.output, 0), IFNULL(r.chars, 0), IFNULL(r.bash, 0) "
      "FROM (SELECT session_id, agent, created_at, exited_at FROM analytics_session_lifecycle "
      "      WHERE ? = '' OR workspace_id = ? ORDER BY created_at DESC LIMIT ?) l "
      "LEFT JOIN (SELECT session_id, saturating_sum(messages) messages, saturating_sum(input + cache_write) new_input, "
      "           saturating_sum(cache_write_5m) w5m, saturating_sum(cache_write_1h) w1h, "
      "           saturating_sum(cache_read) cache_read, saturating_sum(output) output "
      "           FROM analytics_token_usage WHERE session_id IN (SELECT session_id FROM analytics_session_lifecycle "
      "           WHERE ? = '' OR workspace_id = ? ORDER BY created_at DESC LIMIT ?) GROUP BY session_id) t "
      "  ON t.session_id = l.session_id "
      "LEFT JOIN (SELECT session_id, saturating_sum(chars) chars, "
      "           saturating_sum(CASE WHEN tool = 'Bash' THEN chars ELSE 0 END) bash "
      "           FROM analytics_tool_result GROUP BY session_id) r ON r.session_id = l.session_id "
      "ORDER BY l.created_at DESC",
      workspace_id, workspace_id, kStatsWindowLimit, workspace_id, workspace_id, kStatsWindowLimit);
}

}  // namespace

std::pair<Time, Time> PeriodBounds(StatsWindow window, Time now, const TimeZone& zone) {
  CivilTime day = zone.Civil(now);
  day.hour = day.minute = day.second = 0;
  switch (window) {
    case StatsWindow::kDay:
      break;
    case StatsWindow::kWeek:
      // Days since Monday, with Sunday as 0: Wednesday gives (3 + 6) % 7 = 2, Sunday gives 6. The
      // day can drop below 1, as 1 - 2 = -1 early in a month, and `zone.At` has to carry that into
      // the month before.
      day.day -= (day.weekday + 6) % 7;  // calendar days, so the start stays at local midnight
      break;
    case StatsWindow::kMonth:
      day.day = 1;
      break;
    default:
      // All time: the start stays unset.
      return {Time{}, now};
  }
  return {zone.At(day), now};
}

// `connections` owns, `free` only lends. A connection is either in `free` or with one holder of a
// permit.
struct StatsReader::Pool {
  std::vector<std::unique_ptr<sqlite::Database>> connections;
  Guarded<std::vector<sqlite::Database*>> free;
  Semaphore permits{kConnections};
};

StatsReader::StatsReader(const Path& data_dir) : pool_(std::make_unique<Pool>()) {
  const Path path = data_dir / std::string(kAnalyticsFile);
  try {
    if (!Exists(path)) throw Error("{}: no such file", path);
    for (int i = 0; i < kConnections; ++i) pool_->connections.push_back(openReadOnly(path));
  } catch (const Error& error) {
    throw error.Wrap("analytics: open reader {}", path);
  }
  try {
    // Opening a database does not show that the table exists. Preparing this query does, and LIMIT
    // 0 reads no rows.
    pool_->connections.front()->Script("SELECT 1 FROM analytics_token_usage LIMIT 0");
  } catch (const Error& error) {
    throw error.Wrap("analytics: reader ping");
  }
  for (const auto& db : pool_->connections) pool_->free.Lock()->push_back(db.get());
}

StatsReader::~StatsReader() = default;

StatsResult StatsReader::UsageStats(const Context& ctx, const StatsQuery& query) {
  // Taken before the free list is touched, so `back()` finds a connection. Being declared before
  // `give_back`, it is also released after it: the connection is back in the list before another
  // thread can get the permit.
  const Permit permit = pool_->permits.Acquire(ctx);
  sqlite::Database* db = [&] {
    auto free = pool_->free.Lock();
    sqlite::Database* taken = free->back();
    free->pop_back();
    return taken;
  }();
  const Cleanup give_back = [&] { pool_->free.Lock()->push_back(db); };

  // Read once, so that all four periods end at the same moment.
  const Time now = query.now == Time{} ? Now() : query.now;
  const TimeZone zone = query.zone.value_or(TimeZone::Local());
  StatsResult result{.timezone = query.zone ? query.zone_name : "Local"};
  db->Interruptibly(ctx, [&] {
    // One transaction, so that all five queries see one snapshot; nothing is written, so it is rolled back.
    db->Script("BEGIN");
    // Runs when a query throws or is interrupted as well. A connection returned with its
    // transaction open would fail at the next BEGIN.
    const Cleanup rollback = [&] { Try([&] { db->Script("ROLLBACK"); }); };
    for (const StatsWindow window : {StatsWindow::kDay, StatsWindow::kWeek, StatsWindow::kMonth, StatsWindow::kAll}) {
      Wrapping(fmt::format("period {}", static_cast<int>(window)),
               [&] { result.periods.push_back(bill(*db, window, now, zone, query.workspace_id)); });
    }
    Wrapping("windows", [&] { result.windows = windows(*db, query.workspace_id); });
  });
  return result;
}

}  // namespace orvane::metering
