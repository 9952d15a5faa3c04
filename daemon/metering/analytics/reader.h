// How many tokens the agent windows used: for today, this week, this month and all time, and for each of the newest
// windows, perhaps of one Space. Reads db.sqlite through read-only connections of its own, so a slow query can never
// hold up or change the store's writer. Thread-safe; owned by the window manager.
#pragma once

#include <memory>

#include "base/sqlite.h"
#include "base/time.h"

namespace orvane::metering {

// As the API numbers them.
enum class StatsWindow { kDay = 1, kWeek = 2, kMonth = 3, kAll = 4 };

struct StatsQuery {
  std::string workspace_id;  // "" for all Spaces
  Time now;                  // unset: the current time
  std::optional<TimeZone> zone;
  std::string zone_name;  // of `zone`; "Local" without one
};

struct Bill {
  StatsWindow window = StatsWindow::kDay;
  Time from, to;
  int64_t messages = 0, windows = 0, new_input = 0, input = 0, cache_write = 0, cache_write_5m = 0, cache_write_1h = 0,
          cache_read = 0, output = 0;
};

struct WindowStat {
  std::string session_id, agent;
  Time created_at, exited_at;  // exited_at unset while the window has not ended
  int64_t messages = 0, new_input = 0, cache_write_5m = 0, cache_write_1h = 0, cache_read = 0, output = 0;
  int64_t tool_result_chars = 0, bash_chars = 0;
};

struct StatsResult {
  std::vector<Bill> periods;        // day, week, month, all
  std::vector<WindowStat> windows;  // the newest first
  std::string timezone;
};

inline constexpr int kStatsWindowLimit = 200;

// The start and end of a period in `zone`; the week begins on Monday.
std::pair<Time, Time> PeriodBounds(StatsWindow window, Time now, const TimeZone& zone);

class StatsReader {
 public:
  // Throws "analytics: ..." when the file is missing or does not open.
  explicit StatsReader(const Path& data_dir);
  ~StatsReader();

  // One snapshot of the database. Waits for a free connection until `ctx` ends.
  StatsResult UsageStats(const Context& ctx, const StatsQuery& query);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace orvane::metering
