// Whether only this user can change a file: what the daemon looks at before it runs a program or trusts a folder.
// Plain functions of the file system; any thread may call them.
#pragma once

#include <optional>
#include <string>

#include "base/path.h"

namespace orvane {

// Why someone other than this user or root could change what lies at `path`, with its links followed: it, a folder
// above it, or the folder of a link on the way (in a link's target too) is owned by another user, or is writable by
// others or by a group that has anyone but this user in it (a group of this user's own, as each user has where the
// umask lets the group write, is fine), or a link on the way is another user's. A sticky folder that others may write
// (/tmp) still keeps what another owns in it, so it counts as safe. Nothing when only this user or root can; the
// reason, such as "/x/bin is writable by others", when another can; and that it cannot be looked at, when it cannot.
std::optional<std::string> WhoElseMayChange(const Path& path);

// The same for the folders above `path` alone.
std::optional<std::string> WhoElseMayChangeAbove(const Path& path);

// The same for the folder `dir` and everything below it, as for what a program is built or run from: an entry below
// that is a link is looked at for its owner and not followed.
std::optional<std::string> WhoElseMayChangeWithin(const Path& dir);

}  // namespace orvane
