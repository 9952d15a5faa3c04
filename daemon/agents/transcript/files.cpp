/*
 * Lists conversation files together with the size and time they had at that moment. Everything
 * goes through StampOf, so a file that vanishes between the listing and the look is dropped
 * without an error. The lists hold copies of the stamps, which do not follow later writes.
 */
#include "agents/transcript/files.h"

#include "base/collections.h"
#include "base/regex.h"

namespace orvane::agents {

std::optional<FileStamp> StampOf(const Path& path) {
  const auto info = Stat(path);
  if (!info || !info->is_regular()) return std::nullopt;
  return FileStamp{info->size, info->modified};
}

std::optional<HistoryFile> HistoryFile::At(const Path& path) {
  const auto stamp = StampOf(path);
  if (!stamp) return std::nullopt;
  return HistoryFile{*stamp, path};
}

Path OrNowhere(Path (*locate)()) {
  Path path;
  // A throw leaves `path` as it was made, empty.
  Try([&] { path = locate(); });
  return path;
}

std::vector<Path> Subdirectories(const Path& directory) {
  std::vector<Path> paths;
  for (const DirEntry& entry : TryListDir(directory)) {
    if (entry.is_dir) paths.push_back(entry.path);
  }
  return paths;
}

std::vector<HistoryFile> JsonlFiles(const Path& directory) {
  std::vector<HistoryFile> files;
  for (const DirEntry& entry : TryListDir(directory)) {
    if (!entry.name.ends_with(".jsonl")) continue;
    // At also drops a directory whose name happens to end in ".jsonl".
    if (auto file = HistoryFile::At(entry.path)) files.push_back(std::move(*file));
  }
  return files;
}

std::vector<HistoryFile> JsonlFilesInSubdirectories(const Path& root) {
  std::vector<HistoryFile> files;
  for (const Path& directory : Subdirectories(root)) Append(files, JsonlFiles(directory));
  return files;
}

std::vector<HistoryFile> WithoutEmpty(std::vector<HistoryFile> files) {
  std::erase_if(files, [](const HistoryFile& file) { return file.size == 0; });
  return files;
}

std::optional<HistoryFile> Newest(const std::vector<HistoryFile>& files) {
  // The maximum of an empty range is undefined, so this check must come first.
  if (files.empty()) return std::nullopt;
  return std::ranges::max(files, {}, &HistoryFile::modified);
}

bool IsUuid(std::string_view text) {
  // Compiled once, on first use. Takes digits of either case in groups of 8-4-4-4-12, and does not
  // look at the version or variant.
  static const Regex uuid("^[[:xdigit:]]{8}(?:-[[:xdigit:]]{4}){3}-[[:xdigit:]]{12}$");
  return uuid.Matches(text);
}

}  // namespace orvane::agents
