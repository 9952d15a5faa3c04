#include "metering/analytics/cleaner.h"

#include "base/env.h"
#include "base/log.h"

namespace orvane::metering {
namespace {

constexpr Duration kCleanerBusyTimeout = 1s;

// The tables in the order of a pass, with the column of their time and the cursors that count their row ids.
// The backend's lifecycle cursor holds an exit time, not a row id, and stays as it is.
struct Target {
  std::string_view table, column;
  std::array<std::string_view, 2> cursors;
};
constexpr Target kTargets[] = {
    {"analytics_token_usage", "ts", {"analytics_token_usage", "token_usage"}},
    {"analytics_command", "ts", {"analytics_command", "command"}},
    {"analytics_session_lifecycle", "created_at", {"session_lifecycle", ""}},
    {"analytics_tool_result", "ts", {"", ""}},
};

}  // namespace

std::unique_ptr<Cleaner> Cleaner::Start(const Path& data_dir, Clock& clock) {
  int days = kDefaultRetentionDays;
  if (const std::string text = Trimmed(GetEnv("ORVANE_RETENTION_DAYS")); !text.empty()) {
    if (const auto parsed = ParseInt<int>(text)) {
      if (*parsed <= 0) return nullptr;
      days = *parsed;
    } else {
      log::Warn("analytics: некорректный ORVANE_RETENTION_DAYS — работает умолчание", "value", text, "err",
                "not an integer", "default", kDefaultRetentionDays);
    }
  }
  Duration interval = kDefaultRetentionInterval;
  if (const std::string text = Trimmed(GetEnv("ORVANE_RETENTION_INTERVAL")); !text.empty()) {
    std::string error;
    try {
      interval = ParseDuration(text);
      if (interval <= Duration::zero()) error = "not positive";
    } catch (const Error& e) {
      error = e.message();
    }
    if (!error.empty()) {
      interval = kDefaultRetentionInterval;
      log::Warn("analytics: некорректный ORVANE_RETENTION_INTERVAL — работает умолчание", "value", text, "err", error,
                "default", kDefaultRetentionInterval);
    }
  }
  std::unique_ptr<sqlite::Database> db;
  try {
    db = OpenAnalyticsDB(data_dir, "cleaner", kCleanerBusyTimeout);
  } catch (const Error& error) {
    log::Warn("analytics: retention-клинер выключен (не открылась БД)", "err", error);
    return nullptr;
  }
  auto cleaner = std::make_unique<Cleaner>(std::move(db), days, interval, clock);
  log::Info("analytics: retention-клинер запущен", "retention", fmt::format("{}d", days), "interval", interval);
  return cleaner;
}

Cleaner::Cleaner(std::unique_ptr<sqlite::Database> db, int days, Duration interval, Clock& clock)
    : db_(std::move(db)), days_(days), interval_(interval), clock_(clock) {
  loop_.Go("retention", [this](const Context& ctx) {
    do {
      Try([&] { Sweep(ctx, clock_.Now()); });
    } while (clock_.Sleep(ctx, interval_));
  });
}

int64_t Cleaner::Sweep(const Context& ctx, Time now) {
  // Calendar days back, at the same wall-clock time.
  CivilTime civil = TimeZone::Local().Civil(now);
  civil.day -= days_;
  const Time whole_second = std::chrono::floor<std::chrono::seconds>(now);
  const int64_t cutoff = UnixMs(TimeZone::Local().At(civil) + (now - whole_second));
  int64_t total = 0;
  for (const auto& target : kTargets) {
    if (ctx.Done()) return total;  // a pass that the close ended counts neither way
    try {
      total += deleteOlder(ctx, target.table, target.column, cutoff);
    } catch (const Error& error) {
      if (ctx.Done()) throw;
      const int64_t streak = ++fail_streak_;
      if (streak == 1 || streak % 20 == 0) {
        log::Warn("analytics: retention-проход прерван — повтор следующим тиком", "table", target.table, "err", error,
                  "streak", streak);
      }
      throw;
    }
  }
  fail_streak_ = 0;
  if (total > 0) log::Info("analytics: retention-проход удалил строки", "total", total, "cutoff", cutoff);
  return total;
}

// Batch by batch. A cursor of an exporter is lowered with the batch that empties the rows below it: a table that
// retention has emptied gives out its row ids anew from 1, and those rows must not hide behind the old cursor.
int64_t Cleaner::deleteOlder(const Context& ctx, std::string_view table, std::string_view column, int64_t cutoff_ms) {
  const auto target = std::ranges::find_if(kTargets, [&](const auto& t) { return t.table == table; });
  int64_t total = 0;
  while (true) {
    int64_t deleted = 0;
    try {
      deleted = db_->Transaction([&] {
        const int64_t count = db_->Exec(
            fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} WHERE {1} < ? LIMIT ?)", table, column),
            cutoff_ms, kCleanerBatch);
        for (const std::string_view cursor : target->cursors) {
          if (cursor.empty()) continue;
          db_->Exec(fmt::format("UPDATE analytics_export_cursor SET last_rowid = "
                                "(SELECT IFNULL(MAX(rowid), 0) FROM {}) WHERE table_name = ? AND last_rowid > "
                                "(SELECT IFNULL(MAX(rowid), 0) FROM {})",
                                table, table),
                    cursor);
        }
        return count;
      });
    } catch (const Error& error) {
      throw error.Wrap("delete {} older {}", table, cutoff_ms);
    }
    total += deleted;
    if (deleted < kCleanerBatch) return total;
    if (!clock_.Sleep(ctx, kCleanerPause)) return total;
  }
}

void Cleaner::Close() {
  std::call_once(closing_, [this] {
    loop_.Stop();
    if (const auto error = Try([&] { db_->Close(); })) log::Warn("analytics: cleaner close db", "err", *error);
  });
}

}  // namespace orvane::metering
