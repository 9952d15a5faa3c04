// Where windows and Spaces keep their files in the data directory, and the housekeeping there.
#pragma once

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
// What a supervised window's screen showed when it ended, as a snapshot's answer carries it, for once its supervisor
// has gone.
inline Path LastScreenPath(const Path& data_dir, std::string_view id) { return SessionDir(data_dir, id) / "screen"; }

// The ids of all windows that have a directory.
Strings ListSessionDirs(const Path& data_dir);

// These two only log a failure.
void RemoveSessionDir(const Path& data_dir, std::string_view id);
void RemoveLegacyEconomy(const Path& data_dir);

// Makes each of `names` in `directory` a link to this executable.
void EnsureSelfLinks(const Path& directory, const Strings& names);

}  // namespace orvane::session
