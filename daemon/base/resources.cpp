#include "base/resources.h"

#include "base/env.h"
#include "base/files.h"
#include "base/sync.h"

namespace orvane {
namespace {

Guarded<Path>& inherited() {
  static Guarded<Path> dir;
  return dir;
}

}  // namespace

Path ResourcesBeside(const Path& executable) { return (DirName(executable) / "../Resources").lexically_normal(); }

Path InheritedResourcesDir() { return inherited().Copy(); }

void InheritResourcesDir(Path dir) { *inherited().Lock() = std::move(dir); }

Path ResourcesDir() {
  const Path own = ResourcesBeside(ExecutablePath());
  return IsDir(own) ? own : InheritedResourcesDir();
}

}  // namespace orvane
