// A container runtime as the VM tests drive it: the stand-in below, or a real engine (vm_engine.h). Each
// test gets its own program, which notes every call before it acts, so what a test reads is its own.
//
// The stand-in, under the name `docker` or `container`, speaks that program's dialect. Its `run` starts a real node in
// namespaces of its own: the profile folder mounted at /home/dev, the project at its own path, the node listening on
// the published loopback port. Images are files that name the executable a container runs; `build` makes one of the
// program that STANDIN_NODE_PROGRAM names.
#pragma once

#include "base/testing/testing.h"

namespace orvane {

class TestVmRuntime {
 public:
  virtual ~TestVmRuntime() = default;

  // What the daemon is to run; its notes lie in `home`/vm-runtime.
  const Path& program() const { return program_; }
  Path dir() const { return dir_; }

  // What it was asked, one line a call.
  Strings calls() const;
  // The arguments of the container's `run`.
  std::string RunArgs(const std::string& container) const;

  // The image that a hub uses here, and what it needs in its environment to find it or build it on first use.
  virtual std::string image() const = 0;
  virtual Env ImageEnv() const = 0;
  virtual bool HasImage() const = 0;

  // As the user would with the runtime's own tools.
  void RemoveOutside(const std::string& container) const;
  virtual bool Running(const std::string& container) const = 0;
  // Those that this test made and that are still there.
  virtual Strings Containers() const = 0;
  // A file of the node's data folder inside the container.
  virtual std::string ReadData(const std::string& container, const Path& name) const = 0;

 protected:
  TestVmRuntime(Path program, Path dir) : program_(std::move(program)), dir_(std::move(dir)) {}

 private:
  Path program_, dir_;
};

class StandinVmRuntime final : public TestVmRuntime {
 public:
  // Installs the program as `home`/bin/`name`; its state lies in `home`/vm-runtime.
  StandinVmRuntime(const TempDir& home, std::string_view name);

  std::string image() const override { return "orvane-node:7"; }
  Env ImageEnv() const override;
  bool HasImage() const override { return Exists(dir() / "images" / image()); }

  bool Running(const std::string& container) const override;
  Strings Containers() const override;
  std::string ReadData(const std::string& container, const Path& name) const override;

 private:
  Path image_dir_;
};

// "docker" and "container" for the stand-in, and "engine" for the real engine when the environment names one.
Strings VmRuntimeNames();
std::unique_ptr<TestVmRuntime> MakeVmRuntime(const TempDir& home, std::string_view name);

}  // namespace orvane
