// Spaces in container VMs: each has a container of its own, whose node owns the Space. Creating one starts the VM;
// using one wakes it, or makes it again when it was deleted outside the app; closing it may stop it. Thread-safe; owned
// by the VMs feature.
#pragma once

#include "hub/operation.h"
#include "hub/vms/idle.h"
#include "hub/vms/vm_upgrades.h"

namespace orvane::hub {

inline constexpr Duration kVmBootTimeout = 30s, kVmSyncBeforeStop = 10s;

// "4 GB", "1.5 GB"
std::string FormatMB(int mib);

// "vm-" and 8 random hexadecimal digits.
std::string NewVmNodeID();

class VmSpaces final : public MachineKind {
 public:
  VmSpaces(Core& core, VmSupport& support, IdleTracker& idle, VmUpgrades& upgrades);

  bool HasNode(const std::string& node_id) const override { return support_.registry().ByNode(node_id).has_value(); }
  api::CreateWorkspaceResponse Create(const Context&, const Route&, const api::CreateWorkspaceRequest&) override;
  void Wake(const Context& ctx, const std::string& node_id) override;
  void Close(const Context&, const Route&, const api::CloseWorkspaceRequest&) override;
  void Delete(const Context&, const Route&, const api::DeleteWorkspaceRequest&) override;
  void DescribeWorkspaces(const Context&, NodeResult<Workspaces>&) override;
  std::optional<api::NodeInfo> DescribeNode(const node::Remote&) const override { return std::nullopt; }
  void DescribeRuntime(const Context&, api::ListNodesResponse&) override;
  std::optional<ProjectFolder> Project(const Context&, const std::string& node_id,
                                       const std::string& workspace_id) override;
  // The folder that the VM mounts, whatever its node says, and none for a Space that the VM made there itself: what
  // runs in the VM may tell its node anything.
  api::WorkspaceSummary MirrorPlace(const Context& ctx, const std::string& workspace_id) override;

  // Starts the VM, or makes it again, waits for its node and puts the Space back on it. Returns the entry as it is now.
  VmEntry EnsureRunningNoUpgrade(const Context& ctx, VmEntry entry);
  // The same, and then an upgrade check in the background.
  void EnsureRunning(const Context& ctx, const VmEntry& entry);

  // Saves what the node has, marks it down and stops the container. Throws what the stop threw, and then the node is
  // up again.
  void StopVm(const Context& ctx, const VmEntry& entry);

  void Recreate(const Context& ctx, const VmEntry& entry);

 private:
  void leaveOthersSpaces();
  api::CreateWorkspaceResponse createVm(const Context& ctx, const api::CreateWorkspaceRequest& request);
  api::CreateWorkspaceResponse runVm(const Context& ctx, const api::CreateWorkspaceRequest& request,
                                     const std::string& profile, const vm::ImageSource& source, Operation& operation);
  void ensureSpace(const Context& ctx, node::Client& client, const VmEntry& entry);
  void rememberSpace(const VmEntry& entry, api::VmState state, bool unavailable);

  Core& core_;
  VmSupport& support_;
  IdleTracker& idle_;
  VmUpgrades& upgrades_;
  std::mutex recreating_;
  TaskGroup checks_;  // the upgrade checks after a wake
};

}  // namespace orvane::hub
