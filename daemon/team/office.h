// What the parts of the team service have in common: the store, the host, the clock, and the two locks that each
// employee has. Thread-safe; owned by the service.
#pragma once

#include "base/log.h"
#include "team/folder.h"
#include "team/host.h"
#include "team/store/store.h"

namespace orvane::team {

// The agents that an employee can run, in the order of preference.
inline constexpr std::string_view kTeamAgents[] = {"claude", "grok", "agy"};

struct Office {
  Office(const Path& data_dir, Host& host, Clock& clock)
      : data_dir(data_dir), host(host), clock(clock), store(data_dir) {}

  Folder FolderOf(std::string_view employee_id) const { return {data_dir, employee_id}; }

  const Path data_dir;
  Host& host;
  Clock& clock;
  Store store;

  // Both by employee id, and always taken in this order.
  KeyedMutex employee_locks;  // saving, deleting, changing windows, rewriting the memory
  KeyedMutex send_gates;      // one message on its way, or one rewrite of the memory
};

// Runs a step whose failure must not stop the work around it.
void WarnOnFailure(std::string_view message, std::string_view employee_id, const auto& step) {
  log::TryOrWarn(step, message, "employee", employee_id);
}

}  // namespace orvane::team
