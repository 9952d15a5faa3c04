// Moves a state file that cannot be read out of the way, so that its owner can start afresh and the user loses nothing.
// Each caller serialises its own file.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace orvane::host {

// Renames the file to "<path>.broken-<Unix seconds>" and keeps the three newest such copies. Returns the copy's path;
// empty when there was no file.
Path Backup(const Path& path);

// The outcome of a Backup, for the log line that reports the damage.
struct BackupOutcome {
  Path backup;
  std::string error;
};
BackupOutcome TryBackup(const Path& path);

// For a state file that is empty or cannot be read: sets it aside as Backup does, then puts back the previous version
// that WriteFileAtomic kept beside it (PreviousPath), when `readable` takes that. Returns the text put back, or nothing
// when there was none to put back; logs which, with `damage`, the copy set aside and what went wrong on the way.
std::optional<std::string> Recover(const Path& path, const std::string& damage,
                                   const std::function<bool(const std::string&)>& readable);

// Files named "<prefix><number><suffix>", as dated copies are.
struct NumberedFile {
  Path path;
  int64_t number;
};

// The highest number first.
std::vector<NumberedFile> ListNumbered(const Path& directory, std::string_view prefix, std::string_view suffix = "");

// The current Unix second, or one more than the newest of `copies`: names only ever increase.
int64_t NextStamp(const std::vector<NumberedFile>& copies);

// After one more copy was added to `older`, removes the oldest of them so that `keep` remain in all.
void PruneCopies(const std::vector<NumberedFile>& older, size_t keep);

}  // namespace orvane::host
