// Container VMs as nodes of the hub: the feature that holds them, wakes them for whoever needs one, and puts to sleep
// those that nobody has used for a while. Thread-safe; owned by the daemon, and it outlives the server.
#pragma once

#include "hub/team/team_vms.h"
#include "hub/vms/vm_spaces.h"

namespace orvane::hub {

inline constexpr Duration kIdleTickInterval = 60s;

class Vms final : public Feature, public TeamVms {
 public:
  // Reads vms.json and registers the node of every VM, or throws and leaves the hub without VMs. Starts no container.
  Vms(Core& core, const vm::Runtime& runtime, const Path& data_dir);

  VmSpaces& spaces() { return spaces_; }
  VmUpgrades& upgrades() { return upgrades_; }
  IdleTracker& idle() { return idle_; }

  // Both return at once when `idle` is not positive.
  void RunHibernation(const Context& ctx, Duration idle);
  // The node ids of the VMs that it stopped.
  Strings Hibernate(const Context& ctx, Time now, Duration idle);

  Strings MachineCapabilities(const Context& ctx) override;
  void NodeUsed(const std::string& node_id) override;
  std::optional<automations::Place> PlaceOf(const api::WorkspaceSummary& space) override;
  std::optional<SharedFolder> FolderOf(const std::string& node_id) override;
  Permit WakeMachineOf(const Context& ctx, const std::string& workspace_id) override;

  std::vector<Vm> ListVms() override;
  Permit KeepRunning(const Context& ctx, const Vm& vm) override;
  void WaitWhileUpgrading(const Context& ctx, const Vm& vm) override { upgrades_.WaitIdle(ctx, vm.node_id); }
  void Upgrade(const Context& ctx, const Vm& vm) override;
  void UpgradeInBackground(const Vm& vm) override;

 private:
  bool idleNow(const Context& ctx, Time now, Duration idle, const VmEntry& entry);

  Core& core_;
  VmSupport support_;
  IdleTracker idle_;
  VmUpgrades upgrades_{core_, support_};
  VmSpaces spaces_{core_, support_, idle_, upgrades_};
  TaskGroup background_;
};

}  // namespace orvane::hub
