// A stand-in for a container runtime, under the name `docker` or `container`, which speaks that program's dialect. Its
// `run` starts a real node in namespaces of its own: the profile folder mounted at /home/dev, the project at its own
// path, the node listening on the published loopback port. Images are files that name the executable a container
// runs; `build` makes one of the program that STANDIN_NODE_PROGRAM names.
#pragma once

#include "base/testing/testing.h"

namespace orvane {

class StandinVmRuntime {
 public:
  // Installs the program as `home`/bin/`name`; its state lies in `home`/vm-runtime.
  StandinVmRuntime(const TempDir& home, std::string_view name);

  const Path& program() const { return program_; }
  Path dir() const { return dir_; }

  // What it was asked, one line a call.
  Strings calls() const;

  // As the user would with the runtime's own tools.
  void AddImage(const std::string& tag, const Path& executable) const;
  void RemoveOutside(const std::string& container) const;
  bool Running(const std::string& container) const;
  Strings Containers() const;
  // The arguments of the container's `run`.
  std::string RunArgs(const std::string& container) const;

 private:
  Path program_, dir_;
};

}  // namespace orvane
