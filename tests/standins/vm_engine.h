// A real container engine of docker's dialect, such as podman, as the VM tests use it: the program that
// ORVANE_TEST_VM_ENGINE names, which `make test-vms` readies in a store of its own (scripts/vm-engine). The daemon
// builds the node image of this build there on its first use, from the folder beside the built daemon.
#pragma once

#include "base/process.h"
#include "standins/vm_runtime.h"

namespace orvane {

class EngineVmRuntime final : public TestVmRuntime {
 public:
  // Installs, as `home`/bin/podman, a program that notes each call and passes it on to `engine`.
  EngineVmRuntime(const TempDir& home, Path engine);

  std::string image() const override;
  Env ImageEnv() const override { return {}; }
  bool HasImage() const override { return ask({"image", "exists", image()}).ok(); }

  bool Running(const std::string& container) const override;
  Strings Containers() const override;
  std::string ReadData(const std::string& container, const Path& name) const override;

 private:
  // The engine itself, unnoted.
  RunResult ask(const Strings& args) const;

  Path engine_;
};

}  // namespace orvane
