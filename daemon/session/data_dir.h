// Where windows and Spaces keep their files in the data directory, and the housekeeping there.
#pragma once

#include <set>

#include "base/path.h"
#include "base/text.h"

namespace orvane::session {

inline constexpr std::string_view kDefaultWorkspace = "default";

// An empty Space id stands for the default Space.
inline std::string WorkspaceOrDefault(std::string_view id) { return FirstNonEmpty({id, kDefaultWorkspace}); }

// These throw for an id that could lead anywhere else.
Path SessionDir(const Path& data_dir, std::string_view id);
Path WorkspaceDir(const Path& data_dir, std::string_view id);
inline Path ScrollbackPath(const Path& data_dir, std::string_view id) {
  return SessionDir(data_dir, id) / "scrollback.log";
}
inline Path CtlSocketPath(const Path& data_dir, std::string_view id) { return SessionDir(data_dir, id) / "ctl.sock"; }
// What an ended window's screen showed, as its output keeps it beside the scrollback (`Output`), which the daemon draws
// a supervised window's snapshot from once its supervisor has gone.
inline Path LastScreenPath(const Path& data_dir, std::string_view id) { return SessionDir(data_dir, id) / "screen"; }

// Makes the data directory when it is missing, and private when others may write it. Throws, saying why, when it is
// another user's, or when someone else could rename or replace it: a folder above it is another's or writable by others
// (a sticky one such as /tmp is fine). What the daemon runs and reads from it is then its user's alone.
void SecureDataDir(const Path& data_dir);

// The ids of all windows that have a directory.
Strings ListSessionDirs(const Path& data_dir);

// These two only log a failure.
void RemoveSessionDir(const Path& data_dir, std::string_view id);
void RemoveLegacyEconomy(const Path& data_dir);

// Cuts the zeros off the end of the scrollback of each window that is not among `live`: a power cut can leave the end
// of an appended file as zeros that stand for bytes that never reached the disk, and the file of a window that ended is
// never written again. A live window's program may write zeros of its own. Only logs a failure.
void CutScrollbackTails(const Path& data_dir, const std::set<std::string>& live);

// Removes the last screen of each window that is not among `live`, which nothing lists any more. Only logs a failure.
void RemoveLastScreens(const Path& data_dir, const std::set<std::string>& live);

// Makes each of `names` in `directory` a link to this executable.
void EnsureSelfLinks(const Path& directory, const Strings& names);

}  // namespace orvane::session
