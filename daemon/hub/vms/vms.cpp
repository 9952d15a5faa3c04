/*
 * Answers the hub's questions about VM nodes from the registry, hands out permits that keep a VM
 * awake, and stops the VMs that have been idle for long enough. Nodes and workspaces are looked up
 * in the registry, and a miss means that this feature has nothing to say about them. Those who
 * need a VM pin it in the idle tracker and then start it; the hibernation asks the same tracker
 * before it stops one, so the two cannot pass each other unseen.
 */
#include "hub/vms/vms.h"

namespace orvane::hub {
namespace {

constexpr Duration kIdleCheckLimit = 3s;

// Windows without a positive time are skipped, so that they do not count as active in 1970. Times
// of 0, 5000 and 3000 ms give 5000; no window with a time gives nullopt.
std::optional<Time> newestActivity(const Sessions& windows) {
  std::optional<Time> newest;
  for (const api::Session& window : windows) {
    if (window.last_activity_ms() <= 0) continue;
    const Time at = FromUnixMs(window.last_activity_ms());
    if (!newest || at > *newest) newest = at;
  }
  return newest;
}

}  // namespace

Vms::Vms(Core& core, const vm::Runtime& runtime, const Path& data_dir) : core_(core), support_(runtime, data_dir) {
  core.features.Add(*this);
  core.machines.vms = &spaces_;
  // A client that cannot be made leaves the rest out of the table, and VMs on; what was kept of each stays.
  log::TryOrWarn(
      [&] {
        const auto entries = support_.registry().All();
        // All ids are announced before the first client is made, so a throw in the loop below
        // leaves the remaining nodes expected.
        for (const VmEntry& entry : entries) core.routes.Expect(entry.node_id);
        for (const VmEntry& entry : entries) {
          core.nodes.AddRemote(entry.node_id,
                               Wrapping("vm " + entry.node_id, [&] { return LoopbackClient(entry.port); }));
        }
      },
      "vm: узлы VM не зарегистрированы");
}

Strings Vms::MachineCapabilities(const Context& ctx) {
  Strings capabilities = {"hub.vms"};
  // A failed probe costs the runtime's own capability; "hub.vms" is reported all the same.
  if (!support_.Probe(ctx).error()) capabilities.push_back(support_.Capability());
  return capabilities;
}

void Vms::NodeUsed(const std::string& node_id) {
  // The lookup keeps nodes that are not VMs out of the idle tracker.
  if (support_.registry().ByNode(node_id)) idle_.Touch(node_id);
}

std::optional<automations::Place> Vms::PlaceOf(const api::WorkspaceSummary& space) {
  const auto entry = support_.registry().ByNode(space.node_id());
  if (!entry) return std::nullopt;
  return automations::Place{
      .node_id = entry->node_id, .kind = automations::Place::Kind::kVM, .repo_dir = entry->root_dir};
}

// The node's home is the profile's folder here, and its project is mounted at its own path.
std::optional<SharedFolder> Vms::FolderOf(const std::string& node_id) {
  const auto entry = support_.registry().ByNode(node_id);
  if (!entry) return std::nullopt;
  return SharedFolder{Path(vm::kNodeHome), support_.ProfileDir(entry->profile)};
}

Permit Vms::WakeMachineOf(const Context& ctx, const std::string& workspace_id) {
  const auto entry = support_.registry().ByWorkspace(workspace_id);
  if (!entry) return nullptr;
  // The pin comes before the start: the other way round, a hibernation could stop the VM between
  // its start and the return. If the start throws, the permit is released on the way out.
  Permit awake = idle_.Pin(entry->node_id);
  spaces_.EnsureRunning(ctx, *entry);
  return awake;
}

std::vector<TeamVms::Vm> Vms::ListVms() {
  std::vector<Vm> vms;
  for (const VmEntry& entry : support_.registry().All()) {
    vms.push_back({entry.node_id, entry.workspace_id, entry.name, entry.root_dir});
  }
  return vms;
}

Permit Vms::KeepRunning(const Context& ctx, const Vm& vm) {
  const auto entry = support_.registry().ByNode(vm.node_id);
  // The caller's Vm is a copy that may have outlived its registration, so the entry is looked up
  // anew.
  if (!entry) throw Error(Code::kNotFound, "VM workspace {} not found", vm.workspace_id);
  Permit awake = idle_.Pin(entry->node_id);
  spaces_.EnsureRunningNoUpgrade(ctx, *entry);
  return awake;
}

void Vms::Upgrade(const Context& ctx, const Vm& vm) {
  if (const auto entry = support_.registry().ByNode(vm.node_id)) upgrades_.Upgrade(ctx, *entry);
}

void Vms::UpgradeInBackground(const Vm& vm) {
  // The Vm is captured by value, since the task outlives this call. The task group is the last
  // member, so it is destroyed before the members that its tasks use.
  background_.Go("vm upgrade", [this, vm](const Context& ctx) { Upgrade(ctx, vm); });
}

void Vms::RunHibernation(const Context& ctx, Duration idle) {
  if (idle <= Duration::zero()) return;
  RunEvery(ctx, Clock::Real(), kIdleTickInterval, "vm hibernation", [&] { Hibernate(ctx, Clock::Real().Now(), idle); });
}

Strings Vms::Hibernate(const Context& ctx, Time now, Duration idle) {
  Strings stopped;
  if (idle <= Duration::zero()) return stopped;
  for (const VmEntry& entry : support_.registry().All()) {
    // The mark is taken before the check, which may wait on the runtime and the node for seconds.
    // A use that arrives meanwhile makes the mark stale, and BeginStop refuses it.
    const uint64_t seen = idle_.Mark(entry.node_id);
    if (!idleNow(ctx, now, idle, entry) || !idle_.BeginStop(entry.node_id, seen)) continue;
    const auto error = Try([&] { spaces_.StopVm(ctx, entry); });
    // Reached after a failed stop too, because Try caught the error; the stop that BeginStop
    // opened has to be closed either way.
    idle_.EndStop(entry.node_id, !error);
    if (error) {
      log::Warn("hub: не удалось усыпить VM", "vm", entry.container, "err", *error);
      continue;
    }
    log::Info("hub: VM усыплена по простою", "vm", entry.container, "workspace", entry.name, "idle", idle);
    stopped.push_back(entry.node_id);
  }
  return stopped;
}

bool Vms::idleNow(const Context& ctx, Time now, Duration idle, const VmEntry& entry) {
  const Context limited = ctx.WithTimeout(kIdleCheckLimit);
  vm::State state = vm::State::kUnknown;
  // A state that could not be read counts as not running. The record is dropped, so the VM's idle
  // period starts afresh when it is next seen running.
  if (Try([&] { state = support_.runtime().StateOf(limited, entry.container); }) || state != vm::State::kRunning) {
    idle_.Forget(entry.node_id);
    return false;
  }
  if (idle_.Pinned(entry.node_id)) return false;
  if (core_.features.Ask(&Feature::BusyOn, entry.node_id)) {
    // Work of a feature counts as activity now, so a whole idle period has to pass after it ends.
    idle_.Active(entry.node_id, now);
    return false;
  }
  const auto client = core_.nodes.Remote(entry.node_id);
  if (!client) return false;
  Sessions windows;
  // Windows that cannot be listed leave the VM running. The listing shares one time limit with the
  // state query above.
  if (Try([&] { windows = std::move(*client->ListSessions(limited, {}).mutable_sessions()); })) return false;
  // The bound is inclusive: with 30 minutes allowed and an idle start of 12:00, a check at 12:29
  // says no and one at 12:30 says yes.
  return now - idle_.IdleSince(entry.node_id, now, newestActivity(windows)) >= idle;
}

}  // namespace orvane::hub
