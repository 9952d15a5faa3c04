// What the VM Spaces share: the runtime, the registry, the capability probe, the one image build at a time, the host's
// limits and the agent profiles. Thread-safe; owned by the VMs feature.
#pragma once

#include "base/tasks.h"
#include "hub/vms/vm_entry.h"
#include "remote/vm/runtime.h"

namespace orvane::hub {

namespace vm = remote::vm;

inline constexpr Duration kVmStatusTimeout = 3s, kVmCapabilityTtl = 10s;

struct HostLimits {
  static constexpr int kDefaultCpus = 4, kDefaultMemoryMb = 4096, kMinMemoryMb = 1024, kHostReserveMb = 4096;

  int cpus = 0, memory_mb = 0;  // 0 when unknown

  static HostLimits Read();
  api::VmResources Defaults() const;
  int MaxMemoryMb() const;
  // Brings a request into bounds; none is refused for its size.
  api::VmResources Clamp(const api::VmResources* requested) const;
};

struct VmCheck {
  vm::ImageSource source;
  std::optional<Error> runtime_error;
  bool image_ready = false;

  // Nothing when a VM can be made, at once or after a build.
  std::optional<Error> error() const;
};

// An error's text without the leading "VM runtime unavailable: ".
std::string WithoutUnavailable(const Error& error);

class VmSupport {
 public:
  // Reads vms.json, or throws and changes nothing.
  VmSupport(const vm::Runtime& runtime, const Path& data_dir, Clock& clock = Clock::Real());

  const vm::Runtime& runtime() const { return runtime_; }
  const Path& data_dir() const { return data_dir_; }
  VmRegistry& registry() { return registry_; }
  const HostLimits& limits() const { return limits_; }
  // An entry that names no profile has the default one, and never the folder of them all.
  Path ProfileDir(const std::string& profile) const {
    return data_dir_ / "profiles" / FirstNonEmpty({profile, "default"});
  }

  // Cached for kVmCapabilityTtl, failures too.
  VmCheck Probe(const Context& ctx);
  void Forget() { probe_.Lock()->at.reset(); }

  bool IsBuilding() const { return static_cast<bool>(build_.Lock()->building); }
  // Builds the image unless it is there; every caller waits for the one build. The build outlives the caller.
  void EnsureImage(const Context& ctx, const VmCheck& check);

  // "default" first, then the valid folder names under profiles/.
  Strings Profiles() const;

  api::Isolation isolation() const;
  std::string Capability() const;
  api::VmRuntime RuntimeInfo(const Context& ctx);

  api::WorkspaceSummary Summary(api::VmState state, bool unavailable, const VmEntry& entry) const;
  api::VmState StateOf(const Context& ctx, const VmEntry& entry) const;

 private:
  struct Probed {
    std::optional<Instant> at;
    VmCheck check;
  };
  struct Build {
    std::shared_ptr<Latch> building;  // set when the build ends; null while none runs
    std::optional<Error> error;       // of the last one
  };
  void build(const vm::ImageSource& source, const std::shared_ptr<Latch>& done);

  const vm::Runtime& runtime_;
  const Path data_dir_;
  Clock& clock_;
  VmRegistry registry_;
  const HostLimits limits_;
  Guarded<Probed> probe_;  // held across a whole probe, so that callers share one
  Guarded<Build> build_;
  TaskGroup builds_;
};

}  // namespace orvane::hub
