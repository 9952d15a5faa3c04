/*
 * Tells whether container VMs can run on this host and how large they may be, and builds the node
 * image when it is absent. Probe keeps its result for a short time, and RuntimeInfo turns it into
 * a report. EnsureImage starts a background build or joins the one in progress; the end of the
 * build drops the cached probe, so that the next one sees the new image. Probe results and build
 * state have separate locks, and neither is taken while the other is held.
 */
#include "hub/vms/vm_support.h"

#include <sched.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "hub/machines.h"

namespace orvane::hub {
namespace {

constexpr int kLegacyCpus = 4, kLegacyMemoryMb = 1024;

api::VmResources resources(int cpus, int memory_mb) {
  api::VmResources result;
  result.set_cpus(cpus);
  result.set_memory_mb(memory_mb);
  return result;
}

}  // namespace

// The fallback needs both values to be zero: an entry with 2 CPUs and 0 MB is returned as it
// stands.
api::VmResources EntryResources(const VmEntry& entry) {
  if (entry.cpus == 0 && entry.memory_mb == 0) return resources(kLegacyCpus, kLegacyMemoryMb);
  return resources(entry.cpus, entry.memory_mb);
}

// Counts the CPUs this process may be scheduled on, which can be fewer than the host has. A failed
// query leaves 0, which Clamp takes as no upper bound.
HostLimits HostLimits::Read() {
  HostLimits limits;
  cpu_set_t set;
  limits.cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) limits.memory_mb = static_cast<int>(static_cast<uint64_t>(pages) * page / MiB);
  return limits;
}

// Half the host while that is below the fixed default, otherwise the default. With 4 CPUs and 6000
// MB it gives 2 and 3000; with 1 CPU half is 0, so it gives 4 and leaves the capping to Clamp.
api::VmResources HostLimits::Defaults() const {
  const int half_cpus = cpus / 2, half_memory = memory_mb / 2;
  return resources(half_cpus >= 1 && half_cpus <= 3 ? half_cpus : kDefaultCpus,
                   half_memory >= kMinMemoryMb && half_memory < kDefaultMemoryMb ? half_memory : kDefaultMemoryMb);
}

// The minimum wins over the reserve: a host of 16384 MB allows 12288, one of 4608 MB allows 1024
// and not 512.
int HostLimits::MaxMemoryMb() const { return std::max(memory_mb - kHostReserveMb, kMinMemoryMb); }

// A null request or a zero field takes the default. On a host with 8 CPUs and 16384 MB, a request
// for 16 CPUs and 512 MB becomes 8 and 1024.
api::VmResources HostLimits::Clamp(const api::VmResources* requested) const {
  const api::VmResources defaults = Defaults();
  int wanted_cpus = requested && requested->cpus() ? static_cast<int>(requested->cpus()) : defaults.cpus();
  if (cpus > 0) wanted_cpus = std::min(wanted_cpus, cpus);
  int wanted_memory =
      requested && requested->memory_mb() ? static_cast<int>(requested->memory_mb()) : defaults.memory_mb();
  if (memory_mb > 0) wanted_memory = std::min(wanted_memory, MaxMemoryMb());
  return resources(wanted_cpus, std::max(wanted_memory, kMinMemoryMb));
}

// The runtime's error comes first, because Probe does not ask about the image once the runtime has
// failed. An absent image with a folder to build from is no error.
std::optional<Error> VmCheck::error() const {
  if (runtime_error) return runtime_error;
  if (image_ready || !source.context_dir.empty()) return std::nullopt;
  return Error(vm::ErrUnavailable,
               fmt::format("{}: node image {} is not built — task node:image", vm::ErrUnavailable.text, source.image));
}

std::string WithoutUnavailable(const Error& error) {
  return std::string(TrimPrefix(error.message(), std::string(vm::ErrUnavailable.text) + ": "));
}

VmSupport::VmSupport(const vm::Runtime& runtime, const Path& data_dir, Clock& clock)
    : runtime_(runtime),
      data_dir_(data_dir),
      clock_(clock),
      registry_(data_dir / "vms.json"),
      limits_(HostLimits::Read()) {}

VmCheck VmSupport::Probe(const Context& ctx) {
  const auto probed = probe_.Lock();
  if (probed->at && clock_.Monotonic() - *probed->at < kVmCapabilityTtl) return probed->check;
  // One deadline covers both calls below, so a slow first call leaves less time for the second.
  const Context bounded = ctx.WithTimeout(kVmStatusTimeout);
  VmCheck check{.source = vm::ResolveImage(data_dir_)};
  check.runtime_error = Try([&] { runtime_.Available(bounded); });
  if (!check.runtime_error) check.image_ready = !Try([&] { runtime_.HasImage(bounded, check.source.image); });
  // Taken after the calls, so the time they took does not shorten the life of the result.
  probed->at = clock_.Monotonic();
  probed->check = check;
  return check;
}

void VmSupport::EnsureImage(const Context& ctx, const VmCheck& check) {
  if (check.image_ready) return;
  // error() has a value here: the image is not ready and there is no folder to build it from.
  if (check.source.context_dir.empty()) throw *check.error();
  std::shared_ptr<Latch> done;
  {
    const auto build = build_.Lock();
    if (!build->building) {
      build->building = std::make_shared<Latch>();
      // The source is captured by value because the task can outlive the caller's check.
      builds_.Go("vm image build", [this, source = check.source, latch = build->building](const Context&) {
        this->build(source, latch);
      });
    }
    // Keeps the latch alive for this waiter, since build() drops the shared pointer when it ends.
    done = build->building;
  }
  if (!done->Wait(ctx)) throw ctx.Err();
  // Starting a build does not clear the error, so this reads the result of the last one to finish.
  if (const auto error = build_.Lock()->error) throw *error;
}

void VmSupport::build(const vm::ImageSource& source, const std::shared_ptr<Latch>& done) {
  log::Info("vm: сборка образа узла", "image", source.image, "context", source.context_dir);
  const Instant started = MonotonicNow();
  const auto error = Try([&] { runtime_.Build(builds_.context(), source.context_dir, source.image); });
  const auto after = std::chrono::round<std::chrono::seconds>(MonotonicNow() - started);
  if (error) {
    log::Warn("vm: образ не собрался", "image", source.image, "after", after, "err", *error);
  } else {
    log::Info("vm: образ собран", "image", source.image, "after", after);
  }
  {
    // The result is stored before the latch is set, or a woken waiter could read the error of an
    // earlier build. The cached probe is dropped before that too, so a waiter that probes again
    // does not get the old answer about the image.
    const auto build = build_.Lock();
    build->error = error;
    build->building.reset();
  }
  Forget();
  done->Set();
}

Strings VmSupport::Profiles() const {
  Strings names = {"default"};
  std::vector<std::string> found;
  for (const DirEntry& entry : TryListDir(data_dir_ / "profiles")) {
    // "default" is in the list even without a folder, so its folder is skipped here to avoid a
    // duplicate.
    if (entry.is_dir && entry.name != "default" && IsMachineName(entry.name)) found.push_back(entry.name);
  }
  std::ranges::sort(found);
  Append(names, found);
  return names;
}

api::Isolation VmSupport::isolation() const {
  return runtime_.Isolation() == "apple_container" ? api::ISOLATION_APPLE_CONTAINER : api::ISOLATION_DOCKER;
}

std::string VmSupport::Capability() const {
  return isolation() == api::ISOLATION_APPLE_CONTAINER ? "isolation.apple_container" : "isolation.docker";
}

api::VmRuntime VmSupport::RuntimeInfo(const Context& ctx) {
  const VmCheck check = Probe(ctx);
  api::VmRuntime info;
  info.set_name(runtime_.Name());
  info.set_isolation(isolation());
  info.set_available(true);
  info.set_image_ready(check.image_ready);
  info.set_image(check.source.image);
  for (const std::string& profile : Profiles()) info.add_profiles(profile);
  info.set_image_building(IsBuilding());
  info.set_host_cpus(limits_.cpus);
  info.set_host_memory_mb(limits_.memory_mb);
  *info.mutable_defaults() = limits_.Defaults();
  // An image that can still be built leaves the runtime available with image_ready false; clients
  // tell the two apart by that field.
  if (const auto error = check.error()) {
    info.set_available(false);
    info.set_reason(WithoutUnavailable(*error));
  }
  return info;
}

api::WorkspaceSummary VmSupport::Summary(api::VmState state, bool unavailable, const VmEntry& entry) const {
  api::WorkspaceSummary summary;
  summary.set_workspace_id(entry.workspace_id);
  summary.set_name(entry.name);
  summary.set_root_dir(entry.root_dir);
  summary.set_node_id(entry.node_id);
  summary.set_node_unavailable(unavailable);
  summary.set_isolation(isolation());
  summary.set_vm_state(state);
  *summary.mutable_vm_resources() = EntryResources(entry);
  return summary;
}

// A running container is reported as starting, because its state does not show whether the node
// inside answers. A failed or late query leaves the state unspecified, so that it is not mistaken
// for a missing container.
api::VmState VmSupport::StateOf(const Context& ctx, const VmEntry& entry) const {
  vm::State state = vm::State::kUnknown;
  Try([&] { state = runtime_.StateOf(ctx.WithTimeout(kVmStatusTimeout), entry.container); });
  switch (state) {
    case vm::State::kRunning:
      return api::VM_STATE_STARTING;
    case vm::State::kStopped:
      return api::VM_STATE_STOPPED;
    case vm::State::kMissing:
      return api::VM_STATE_MISSING;
    default:
      return api::VM_STATE_UNSPECIFIED;
  }
}

}  // namespace orvane::hub
