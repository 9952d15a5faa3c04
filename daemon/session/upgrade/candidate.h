// Whether an executable may replace the running one: where it lies, and what it says of itself.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/path.h"

namespace orvane::session {

inline constexpr Sentinel ErrForbidden{"handoff binary is not allowed"};

// Returns the path with its links resolved. Allowed are <data_dir>/bin, `bin_dirs`, the application bundle that holds
// the running executable and that executable itself; anything else throws ErrForbidden.
Path ValidateBinary(const Path& path, const Path& data_dir, const std::vector<Path>& bin_dirs);

// What `orvaned handoff-check` prints.
std::string CheckOutput(std::string_view version);

// Runs the candidate's `handoff-check` and returns its version. Throws unless it can take over from us.
std::string Check(const Context& ctx, const Path& binary);

}  // namespace orvane::session
