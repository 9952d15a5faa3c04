/*
 * Locates the resources folder beside the executable, else falls back to a process-wide one that
 * was taken on earlier and is kept under a lock.
 */
#include "base/resources.h"

#include "base/env.h"
#include "base/files.h"
#include "base/ownership.h"
#include "base/sync.h"

namespace orvane {
namespace {

Guarded<Path>& inherited() {
  static Guarded<Path> dir;
  return dir;
}

}  // namespace

// `/opt/app/bin/tool` gives `/opt/app/Resources`: the `..` is resolved in the text, without
// looking at the disk.
Path ResourcesBeside(const Path& executable) { return (DirName(executable) / "../Resources").lexically_normal(); }

Path InheritedResourcesDir() { return inherited().Copy(); }

void InheritResourcesDir(const Path& dir) {
  *inherited().Lock() = Path();
  if (dir.empty()) return;
  if (const auto why = WhoElseMayChange(dir)) throw Error("{}", *why);
  Path taken = RealPath(dir).value_or(dir);
  if (!IsDir(taken)) throw Error("{} is not a folder", dir);
  *inherited().Lock() = std::move(taken);
}

Path ResourcesDir() {
  const Path own = ResourcesBeside(ExecutablePath());
  return IsDir(own) ? own : InheritedResourcesDir();
}

}  // namespace orvane
