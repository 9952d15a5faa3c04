/*
 * Keeps an idle clock, a pin count, a sign of a stop under way and a use counter for each node id,
 * all under one lock. To stop a VM, a caller takes Mark, weighs the idle time and hands the mark
 * to BeginStop, which refuses if a use or a pin came in between. Each BeginStop that returned true
 * needs its EndStop, because Pin waits until the sign is gone.
 */
#include "hub/vms/idle.h"

#include "base/collections.h"
#include "base/env.h"
#include "base/log.h"
#include "base/unicode.h"

namespace orvane::hub {

Duration IdleFromEnv() {
  const std::string value = ToLower(Trim(GetEnv("ORVANE_VM_IDLE_MINUTES")));
  if (value.empty()) return kDefaultVmIdle;
  if (IsOneOf(value, {"0", "no", "off", "false"})) return {};
  // A negative number such as "-5" and a word such as "soon" both fall through to the warning and
  // the default.
  if (const auto minutes = ParseInt(value); minutes && *minutes >= 0) return std::chrono::minutes(*minutes);
  log::Warn("hub: непонятное значение, гибернация по умолчанию", "env", "ORVANE_VM_IDLE_MINUTES", "value", value);
  return kDefaultVmIdle;
}

void IdleTracker::Touch(const std::string& node_id) {
  const auto state = state_.Lock();
  state->idle_since[node_id] = clock_.Now();
  ++state->generation[node_id];
}

Permit IdleTracker::Pin(const std::string& node_id) {
  {
    auto state = state_.Lock();
    // The pin is entered under the same lock as this check, so no stop can begin between the two.
    stopped_.Wait({}, state, [&] { return !state->stopping.contains(node_id); });
    ++state->pins[node_id];
    ++state->generation[node_id];
  }
  return MakePermit([this, node_id] { unpin(node_id); });
}

void IdleTracker::unpin(const std::string& node_id) {
  const auto state = state_.Lock();
  // The entry has to go at zero, because BeginStop and Pinned look for the key and not at the
  // count. Of two pins, the first release leaves 1 and the second erases it.
  if (--state->pins[node_id] < 1) state->pins.erase(node_id);
  state->idle_since[node_id] = clock_.Now();
  ++state->generation[node_id];
}

uint64_t IdleTracker::Mark(const std::string& node_id) const { return ValueOr(state_.Lock()->generation, node_id); }

bool IdleTracker::BeginStop(const std::string& node_id, uint64_t seen) {
  const auto state = state_.Lock();
  if (state->pins.contains(node_id) || state->stopping.contains(node_id)) return false;
  if (ValueOr(state->generation, node_id) != seen) return false;
  state->stopping.insert(node_id);
  return true;
}

void IdleTracker::EndStop(const std::string& node_id, bool stopped) {
  {
    const auto state = state_.Lock();
    state->stopping.erase(node_id);
    // After a failed stop the clock stays, so the next look may try again at once.
    if (stopped) state->idle_since.erase(node_id);
  }
  stopped_.NotifyAll();
}

bool IdleTracker::Pinned(const std::string& node_id) const { return state_.Lock()->pins.contains(node_id); }

void IdleTracker::Forget(const std::string& node_id) { state_.Lock()->idle_since.erase(node_id); }

// Unlike Touch, this leaves the use counter alone, so a mark taken earlier still holds.
void IdleTracker::Active(const std::string& node_id, Time now) { state_.Lock()->idle_since[node_id] = now; }

Time IdleTracker::IdleSince(const std::string& node_id, Time now, std::optional<Time> activity) {
  const auto state = state_.Lock();
  // A reference into the map, so the assignment below moves the stored clock. With 10:00 stored,
  // activity at 10:20 moves it and activity at 9:50 does not.
  Time& since = state->idle_since.try_emplace(node_id, now).first->second;
  if (activity && *activity > since) since = *activity;
  return since;
}

}  // namespace orvane::hub
