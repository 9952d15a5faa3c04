// Bringing the nodes in running VMs to the hub's build by a live upgrade, so that their windows stay; and the log of
// what a node printed before its VM stopped. Thread-safe; owned by the VMs feature.
#pragma once

#include <map>

#include "hub/core.h"
#include "hub/vms/vm_support.h"

namespace orvane::hub {

inline constexpr Duration kVmUpgradeInterval = 60s;
inline constexpr uint64_t kVmLogMaxBytes = 10 * MiB;

// Copies `source` to `relative` below `root` unless the same bytes are there. Below `root` the guest may have planted
// links, so none is followed: the copy is a new file of a name of its own, renamed into place when complete.
void PlaceBinary(const Path& source, const Path& root, const Path& relative);

// Adds a record to logs/vm-<node id>.log, which is moved to ".1" first when the output would take it past the limit.
void AppendVmLog(const Path& dir, const std::string& node_id, std::string_view output, Time now);

class VmUpgrades {
 public:
  VmUpgrades(Core& core, VmSupport& support) : core_(core), support_(support) {}

  void Run(const Context& ctx, Duration interval);
  void UpgradeAll(const Context& ctx);

  // Checks one node and upgrades it when it is behind. What happens is only logged. A sleeping VM is not woken.
  void Upgrade(const Context& ctx, const VmEntry& entry);
  // While a check of that node is under way.
  void WaitIdle(const Context& ctx, const std::string& node_id);

  // Before the VM stops: what the runtime kept of the node's output.
  void SaveLog(const Context& ctx, const VmEntry& entry);

 private:
  void handOff(const Context& ctx, node::Client& client, const std::string& from, const VmEntry& entry);
  void warnOnce(const std::string& node_id, std::string_view message, const std::function<void()>& log);

  struct State {
    std::set<std::string> running;
    std::map<std::string, std::string> reached;
    std::set<std::string> warned;
  };
  Core& core_;
  VmSupport& support_;
  Guarded<State> state_;
  Condition ended_;
};

}  // namespace orvane::hub
