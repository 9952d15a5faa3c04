// Decides when tidy-ups run: daily for each employee that asks for it, or on request, and only one at a time in the
// whole daemon. Thread-safe; owned by the service.
#pragma once

#include "host/wake_guard.h"
#include "team/memory/tracker.h"

namespace orvane::team {

inline constexpr Duration kTidyTickInterval = 60s;

struct TidyOptions {
  host::WakeGuard* wake = nullptr;  // holds the schedule back just after the host woke
  Duration timeout = 90s;           // of one agent process
  // Around a run: before one that was asked for, and after one that changed the memory. Neither may throw.
  std::function<void(const Context&, const std::string&employee_id)> before_manual_run, after_apply;
};

class TidyManager {
 public:
  TidyManager(Office& office, Roster& roster, MemoryTracker& memory, const TidyOptions& options)
      : office_(office), roster_(roster), memory_(memory), options_(options) {}

  // Keeps the schedule until `ctx` ends, running each tidy-up on this thread. One such loop at a time.
  void Run(const Context& ctx);

  // Waits its turn, and leaves the day's schedule as it is. Throws FailedPrecondition when the employee's is under way.
  api::MemoryJournalEntry RunNow(const Context& ctx, const std::string& employee_id);

 private:
  void tick(const Context& ctx);
  api::MemoryJournalEntry applied(const Context& ctx, api::MemoryJournalEntry entry);
  void maybePruneTombstones(Time now);

  Office& office_;
  Roster& roster_;
  MemoryTracker& memory_;
  const TidyOptions options_;
  Semaphore run_slot_;
  Time last_prune_;  // the loop's alone
};

}  // namespace orvane::team
