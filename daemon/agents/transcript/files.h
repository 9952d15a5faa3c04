// Finding the agents' files. What cannot be listed or looked at is left out.
#pragma once

#include <optional>
#include <vector>

#include "agents/agent.h"
#include "base/files.h"

namespace orvane::agents {

// What tells that a file has changed.
struct FileStamp {
  uint64_t size = 0;
  Time modified;

  bool operator==(const FileStamp&) const = default;
};

// Nothing unless `path` leads to a regular file.
std::optional<FileStamp> StampOf(const Path& path);

// A conversation file, as it was when listed.
struct HistoryFile : FileStamp {
  Path path;

  static std::optional<HistoryFile> At(const Path& path);
  std::string stem() const { return path.stem(); }

  // The conversation that it records.
  SessionInfo Session(const std::string& id, const std::string& cwd, const std::string& title = "") const {
    return {id, cwd, modified, title, static_cast<int64_t>(size)};
  }
};

// What `locate` gives, or, where it throws for want of a home directory, the empty path, under which nothing is found.
Path OrNowhere(Path (*locate)());

// All of these go in the order of names.
std::vector<Path> Subdirectories(const Path& directory);
std::vector<HistoryFile> JsonlFiles(const Path& directory);
std::vector<HistoryFile> JsonlFilesInSubdirectories(const Path& root);
std::vector<HistoryFile> WithoutEmpty(std::vector<HistoryFile> files);

// The one modified last; among equals the first.
std::optional<HistoryFile> Newest(const std::vector<HistoryFile>& files);

bool IsUuid(std::string_view text);

// Whether an id that came from outside can be part of a file's name.
inline bool FitsInFileName(std::string_view id) {
  return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == id.npos;
}

}  // namespace orvane::agents
