// Keeps db.sqlite from growing without bound: at start and then on an interval it deletes the analytics rows older than
// the retention period, in batches with pauses, so that the other connections are never locked out for long. Owned by
// the window manager; its loop runs on a task of its own.
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/tasks.h"
#include "metering/analytics/store.h"

namespace orvane::metering {

inline constexpr int kDefaultRetentionDays = 90;
inline constexpr Duration kDefaultRetentionInterval = 24h;
inline constexpr int kCleanerBatch = 1000;
inline constexpr Duration kCleanerPause = 100ms;

class Cleaner {
 public:
  // From ORVANE_RETENTION_DAYS and ORVANE_RETENTION_INTERVAL. Null when retention is off or the database does not open.
  static std::unique_ptr<Cleaner> Start(const Path& data_dir, Clock& clock = Clock::Real());

  Cleaner(std::unique_ptr<sqlite::Database> db, int days, Duration interval, Clock& clock);
  ~Cleaner() { Close(); }

  // One pass over the tables, logged. Returns the rows deleted; throws at the first table that fails.
  int64_t Sweep(const Context& ctx, Time now);

  // Ends the pass after the statement under way.
  void Close();

 private:
  int64_t deleteOlder(const Context& ctx, std::string_view table, std::string_view column, int64_t cutoff_ms);

  const std::unique_ptr<sqlite::Database> db_;
  const int days_;
  const Duration interval_;
  Clock& clock_;
  std::atomic<int64_t> fail_streak_ = 0;
  std::once_flag closing_;
  TaskGroup loop_;
};

}  // namespace orvane::metering
