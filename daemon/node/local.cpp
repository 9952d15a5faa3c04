/*
 * Builds the parts that the RPC classes share, then those classes on top of them, and gathers the
 * activity times that the keeper asks for.
 */
#include "node/local.h"

#include "base/collections.h"

namespace orvane::node {

LocalParts::LocalParts(session::Manager& manager)
    : manager(manager),
      describer(manager, ports),
      employee_files(manager.DataDir()),
      keeper(manager.DataDir(), host::KeepAwakeConfig::FromEnv()) {}

// LocalParts is the first non-virtual base, so ports, describer and the others exist before the
// classes that are handed them, and are destroyed after them.
Local::Local(session::Manager& manager, Role role)
    : LocalParts(manager),
      WindowRpcs(manager, describer, employee_files),
      ChatRpcs(manager),
      EmployeeRpcs(manager, employee_files),
      BridgeRpcs(manager, ports),
      SpaceRpcs(manager, describer),
      StatsRpcs(manager, keeper),
      AgentRpcs(manager.DataDir()),
      RunRpcs(manager, role == Role::kNode),
      AgentRequestRpcs(manager),
      role_(role) {}

void Local::RunKeepAwake(const Context& ctx) {
  keeper.Run(ctx, Clock::Real(), [this] {
    std::vector<Time> times;
    for (const auto& window : manager.windows().ListRunning()) {
      if (window->WindowType() == session::WindowType::kAgent) times.push_back(manager.LastActivity(*window));
    }
    // Runs at each call of the keeper and takes no lock on activity_, which is why sources must be
    // added before.
    for (const auto& source : activity_) Append(times, source());
    return times;
  });
}

}  // namespace orvane::node
