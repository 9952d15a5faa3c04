// Where this build keeps what it installs on other machines (node-bin/, node-image/): `Resources` beside the folder of
// its executable, as the build and an application bundle lay it out. An image that a live upgrade started from
// elsewhere, such as the data folder's bin/, has nothing there, so it takes on the folder of the image before it,
// which the upgrade hands on. Any thread may call these.
#pragma once

#include "base/path.h"

namespace orvane {

// `Resources` beside the folder of `executable`.
Path ResourcesBeside(const Path& executable);

// What the image before a live upgrade used; empty in an image that a plain start began.
Path InheritedResourcesDir();
// Takes `dir` on by its real path, or none for an empty one. Throws, and takes none, where someone other than this
// user or root could change what lies there (WhoElseMayChange).
void InheritResourcesDir(const Path& dir);

// What this image uses and hands on to the next: its own folder where that exists, else the one it took on.
Path ResourcesDir();

}  // namespace orvane
