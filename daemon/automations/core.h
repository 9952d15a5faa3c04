// What all of the service's classes work with. Owned by the Service. Thread-safe.
#pragma once

#include "automations/catalogue/specs.h"
#include "automations/delivery/deliverer.h"
#include "automations/host.h"
#include "automations/store/store.h"
#include "base/log.h"
#include "base/tasks.h"
#include "host/wake_guard.h"

namespace orvane::automations {

// `automation "x" not found`
Error NotFound(std::string_view what, std::string_view id);

// Throws "<field> is required" when `value` is empty.
void Require(std::string_view field, std::string_view value);

// As times of day are shown to the user, in the host's zone.
inline std::string LocalHourMinute(Time t) { return TimeZone::Local().Format("%H:%M", t); }

struct Core {
  // For the id in a request: these throw NotFound.
  Record RequireAutomation(const std::string& id);
  api::Run RequireRun(const std::string& id);

  // Throws InvalidArgument when there is no such Space.
  Place RequirePlace(const Context& ctx, const std::string& workspace_id);

  // Whether the Space is on that node; false when there is no such Space.
  bool ServedBy(const Context& ctx, const std::string& node_id, const std::string& workspace_id);

  // The time since `start_ms` that the host was awake.
  Duration AwakeSince(int64_t start_ms) const;

  // The wording of a failure between those times, when a sleep of the host is its likely cause.
  std::optional<std::string> BlameSleep(std::string_view error, std::string_view error_kind, int64_t start_ms,
                                        int64_t finish_ms) const;

  // Background work, which the scheduler loop waits for when it stops. It ends with `ctx` or with the service.
  void Async(const Context& ctx, std::string name, std::function<void(const Context&)> task);

  Store& store;
  Host& host;
  Clock& clock;
  host::WakeGuard& wake;
  Deliverer* const deliverer;  // may be null
  const std::function<std::string()> new_id;
  const bool jitter;
  SpecCache specs{clock};
  TaskGroup tasks{Context()};
};

}  // namespace orvane::automations
