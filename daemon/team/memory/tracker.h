// What each employee window has been told of MEMORY.md, and the re-add guard: a fact that a window saw go stays out of
// the file, even when an agent writes it back. Thread-safe; owned by the service.
#pragma once

#include "team/memory/snapshot.h"
#include "team/roster.h"

namespace orvane::team {

// How long a removed fact stays blocked. A window that is still tracked by then keeps blocking it.
inline constexpr Duration kTombstoneTTL = 90 * 24h;

class MemoryTracker {
 public:
  MemoryTracker(Office& office, Roster& roster) : office_(office), roster_(roster) {}

  // Tracks a window, unless it is tracked already, from what its segment says that it was given. For a segment that
  // does not say, it starts from the file as it is now.
  void EnsureSession(const std::string& window_id, const Segment& segment);

  // An employee's new window, which replaces the earlier ones.
  void InitSession(const Segment& segment);
  void ForgetEmployee(const std::string& employee_id);

  // Nothing has changed for a window that is not tracked.
  MemoryDelta Diff(const std::string& window_id, const MemorySnapshot& current) const;

  // The window has been told: `current` is what it knows, and what it saw go is blocked. Failures are only logged.
  void Commit(const std::string& window_id, Segment segment, const MemorySnapshot& current, const MemoryDelta& delta);

  FactKeys BlockedFacts(const std::string& employee_id) const;

  // Moves the lines that state a blocked fact from MEMORY.md to the archive, journals that, and returns how many.
  size_t PruneEmployeeMemory(const std::string& employee_id);

 private:
  struct Window {
    std::string employee_id;
    MemorySnapshot baseline;
    FactKeys blocked;
  };

  FactKeys tombstones(const std::string& employee_id) const;

  Office& office_;
  Roster& roster_;
  Guarded<std::map<std::string, Window>> windows_;
};

}  // namespace orvane::team
