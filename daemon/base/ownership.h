// Whether only this user can change a file: what the daemon looks at before it runs a program or trusts a folder.
// Plain functions of the file system; any thread may call them.
#pragma once

#include <optional>
#include <string>

#include "base/path.h"

namespace orvane {

// Why someone other than this user or root could change what lies at `path`, with its links resolved: it, or a folder
// above it, is owned by another user, or is writable by others or by a group that has anyone but this user in it (a
// group of this user's own, as each user has where the umask lets the group write, is fine). A sticky folder that
// others may write (/tmp) still keeps what another owns in it, so it counts as safe. Nothing when only this user or
// root can; the reason, such as "/x/bin is writable by others", when another can; and that it cannot be looked at, when
// it cannot.
std::optional<std::string> WhoElseMayChange(const Path& path);

// The same for the folders above `path` alone.
std::optional<std::string> WhoElseMayChangeAbove(const Path& path);

}  // namespace orvane
