/*
 * Sets a damaged state file aside under a numbered name and, where it can, puts the previous
 * version back. Recover goes through TryBackup to Backup, which lists the older copies, takes a
 * stamp from them, renames the file and only then prunes, so a failed rename costs no old copy.
 */
#include "host/json_backup.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace orvane::host {
namespace {

constexpr size_t kKeptBackups = 3;

}  // namespace

Path Backup(const Path& path) {
  // Lstat looks at the name itself, so a dangling symlink is moved aside rather than taken for a
  // missing file.
  if (!Lstat(path)) {
    if (errno != ENOENT) ThrowErrno("lstat {}", path);
    return {};
  }
  // Listed before the rename, so the new copy is not among them; PruneCopies relies on that.
  const auto older = ListNumbered(DirName(path), BaseName(path) + ".broken-");
  Path backup = fmt::format("{}.broken-{}", path, NextStamp(older));
  Wrapping("backup " + path.native(), [&] { Rename(path, backup); });
  PruneCopies(older, kKeptBackups);
  return backup;
}

BackupOutcome TryBackup(const Path& path) {
  try {
    return {.backup = Backup(path)};
  } catch (const Error& error) {
    return {.error = error.message()};
  }
}

std::optional<std::string> Recover(const Path& path, const std::string& damage,
                                   const std::function<bool(const std::string&)>& readable) {
  const auto [backup, backup_error] = TryBackup(path);
  const Path previous = PreviousPath(path);
  std::optional<std::string> text = TryReadFile(previous);
  if (text && !text->empty() && readable(*text)) {
    // If the backup failed, the damaged file may still be in place, so nothing is written over it.
    // The recovered text is returned either way.
    if (const auto error = backup_error.empty() ? Try([&] { WriteFileAtomic(path, *text); }) : Error(backup_error)) {
      log::Warn("state file recovered from its previous version, but not written back", "path", path, "damage", damage,
                "backup", backup, "err", *error);
    } else {
      log::Warn("state file recovered from its previous version", "path", path, "damage", damage, "backup", backup,
                "backup_err", backup_error);
    }
    return text;
  }
  log::Error("state file lost: it cannot be read and no previous version can be recovered; starting afresh", "path",
             path, "damage", damage, "previous", Exists(previous) ? "unreadable" : "none", "backup", backup,
             "backup_err", backup_error);
  return std::nullopt;
}

std::vector<NumberedFile> ListNumbered(const Path& directory, std::string_view prefix, std::string_view suffix) {
  std::vector<NumberedFile> files;
  for (const DirEntry& entry : TryListDir(directory)) {
    if (!entry.name.starts_with(prefix) || !entry.name.ends_with(suffix)) continue;
    if (const auto number = ParseInt(TrimSuffix(TrimPrefix(entry.name, prefix), suffix))) {
      files.push_back({entry.path, *number});
    }
  }
  std::ranges::sort(files, std::greater(), &NumberedFile::number);
  return files;
}

int64_t NextStamp(const std::vector<NumberedFile>& copies) {
  const int64_t now = UnixSeconds(Now());
  // With the newest copy at 1000, a clock at 990 gives 1001 and one at 1005 gives 1005. INT64_MAX
  // has no successor, so there the clock alone decides.
  return copies.empty() || copies[0].number == INT64_MAX ? now : std::max(now, copies[0].number + 1);
}

void PruneCopies(const std::vector<NumberedFile>& older, size_t keep) {
  // With `keep` 3, indexes 0 and 1 stay beside the new copy and removal starts at 2. `keep` must
  // be at least 1.
  for (size_t i = keep - 1; i < older.size(); ++i) TryRemoveAll(older[i].path);
}

}  // namespace orvane::host
