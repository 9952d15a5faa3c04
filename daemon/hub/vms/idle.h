// When each VM was last used, and who keeps it awake: the one place that decides whether a VM may sleep. Keyed by node
// id; only VM nodes are entered. Thread-safe; owned by the VMs feature.
#pragma once

#include <map>

#include "base/clock.h"
#include "base/sync.h"

namespace orvane::hub {

inline constexpr Duration kDefaultVmIdle = 30min;

// ORVANE_VM_IDLE_MINUTES; zero means never.
Duration IdleFromEnv();

class IdleTracker {
 public:
  explicit IdleTracker(Clock& clock = Clock::Real()) : clock_(clock) {}

  // Use of the VM: its idle clock starts again.
  void Touch(const std::string& node_id);

  // Waits while the VM is being stopped. The permit unpins, which starts a whole idle period.
  [[nodiscard]] Permit Pin(const std::string& node_id);

  // The count of uses so far; a stop is made only when none came since.
  uint64_t Mark(const std::string& node_id) const;
  bool BeginStop(const std::string& node_id, uint64_t seen);
  void EndStop(const std::string& node_id, bool stopped);

  bool Pinned(const std::string& node_id) const;
  void Forget(const std::string& node_id);  // the VM does not run: it has no clock
  void Active(const std::string& node_id, Time now);

  // Since when the VM counts as idle, after moving the clock to `activity` when that is later. The first look at a VM
  // starts its clock at `now`.
  Time IdleSince(const std::string& node_id, Time now, std::optional<Time> activity);

 private:
  void unpin(const std::string& node_id);

  struct State {
    std::map<std::string, Time> idle_since;
    std::map<std::string, int> pins;
    std::set<std::string> stopping;
    std::map<std::string, uint64_t> generation;
  };
  Clock& clock_;
  Guarded<State> state_;
  Condition stopped_;
};

}  // namespace orvane::hub
