// Notices that the daemon's executable inside an application bundle was replaced, as an installer does.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/path.h"

namespace orvane::host {

inline constexpr Duration kWatchInterval = 15s;

// Whether `file` lies in <name>.app/Contents/MacOS.
bool InAppBundle(const Path& file);

// This executable when it lies in a bundle, else empty.
Path BundleExecutable();

// Whether `file` lies beside this executable in its bundle. Any other bundle may be anyone's: a folder under /tmp is
// one when its name ends in .app/Contents/MacOS.
bool InOwnBundle(const Path& file);

// Calls `upgrade` once two looks in a row see the same new file; one that it refuses, by throwing, is not offered
// again. Runs until `ctx` ends; returns at once when there is no such file.
void WatchBinary(const Context& ctx, Clock& clock, const Path& path, const std::function<void()>& upgrade);

}  // namespace orvane::host
