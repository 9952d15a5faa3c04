#include "session/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/ownership.h"

namespace orvane::session {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

Error unsafeDataDir(const Path& data_dir, std::string_view why) {
  return Error(
      "data directory {} is not safe to use: {}; make it and the folders above it writable by this user "
      "alone, or choose another with --data-dir",
      data_dir, why);
}

// The first entry below `dir` that a user other than this one or root owns, links not followed: a link is its maker's.
std::optional<std::string> foreignEntryBelow(const Path& dir) {
  std::vector<Path> folders{dir};
  while (!folders.empty()) {
    const Path folder = std::move(folders.back());
    folders.pop_back();
    for (const DirEntry& entry : ListDir(folder)) {
      const auto info = Lstat(entry.path);
      if (!info) ThrowErrno("lstat {}", entry.path);
      if (info->owner != ::geteuid() && info->owner != 0)
        return fmt::format("{} is owned by another user (uid {})", entry.path, info->owner);
      if (info->is_dir()) folders.push_back(entry.path);
    }
  }
  return std::nullopt;
}

}  // namespace

void SecureDataDir(const Path& data_dir) {
  Wrapping("create data dir", [&] { MakeDirs(data_dir); });
  // Where it is a link, whoever may change a folder of a link on its way may point it elsewhere: they are looked at
  // too.
  if (const auto why = WhoElseMayChangeAbove(data_dir)) throw unsafeDataDir(data_dir, *why);
  const Path real = RealPath(data_dir).value_or(data_dir);
  struct stat info {};
  if (::stat(real.c_str(), &info) < 0) ThrowErrno("stat {}", real);
  if (!S_ISDIR(info.st_mode)) throw unsafeDataDir(data_dir, "it is not a directory");
  if (info.st_uid != ::geteuid()) {
    throw unsafeDataDir(data_dir, fmt::format("it is owned by another user (uid {})", info.st_uid));
  }
  if (!(info.st_mode & kWritableByOthers)) return;
  if (::chmod(real.c_str(), kPrivateDir) < 0) ThrowErrno("chmod {}", real);
  // While it was open, anyone could have put a file or a link of their own in it for the daemon to read. Once it is
  // private none can be added; one found gives the folder its mode back, so that the next start looks again.
  if (const auto planted = foreignEntryBelow(real)) {
    ::chmod(real.c_str(), info.st_mode & 07777);
    throw unsafeDataDir(data_dir, fmt::format("it was writable by others, and {}; remove what is not yours", *planted));
  }
  log::Warn("data directory was writable by others: made private", "path", real, "mode",
            fmt::format("{:04o}", info.st_mode & 07777));
}

Path SessionDir(const Path& data_dir, std::string_view id) {
  if (!IsIdentifier(id)) throw Error("invalid session id {}", Quote(id));
  return data_dir / "sessions" / id;
}

Path WorkspaceDir(const Path& data_dir, std::string_view id) {
  if (!IsIdentifier(id)) throw Error("invalid workspace id {}", Quote(id));
  return data_dir / "workspaces" / id;
}

Strings ListSessionDirs(const Path& data_dir) {
  Strings ids;
  for (const DirEntry& entry : TryListDir(data_dir / "sessions")) {
    if (entry.is_dir && IsIdentifier(entry.name)) ids.push_back(entry.name);
  }
  return ids;
}

void RemoveSessionDir(const Path& data_dir, std::string_view id) {
  if (const auto error = Try([&] { RemoveAll(SessionDir(data_dir, id)); })) {
    log::Warn("session dir не удалён", "id", id, "err", *error);
  }
}

namespace {

constexpr size_t kTailScanBytes = 64 * KiB;

// Returns the number of bytes cut.
uint64_t cutTrailingZeros(const Path& path) {
  auto found = File::OpenRegular(path, Links::kRefuse);
  if (!found || found->Size() == 0 || found->ReadAt(found->Size() - 1, 1) != std::string_view("\0", 1)) return 0;
  File file = File::Open(path, O_WRONLY | O_NOFOLLOW);
  const uint64_t size = found->Size();
  uint64_t end = size;
  for (bool zeros = true; zeros && end > 0;) {
    const uint64_t start = end - std::min<uint64_t>(end, kTailScanBytes);
    const std::string block = found->ReadAt(start, end - start);
    const size_t last = block.find_last_not_of('\0');
    zeros = last == std::string::npos;
    end = zeros ? start : start + last + 1;
  }
  file.Truncate(end);
  return size - end;
}

}  // namespace

void CutScrollbackTails(const Path& data_dir, const std::set<std::string>& live) {
  for (const std::string& id : ListSessionDirs(data_dir)) {
    if (live.contains(id)) continue;
    const Path path = ScrollbackPath(data_dir, id);
    uint64_t cut = 0;
    if (const auto error = Try([&] { cut = cutTrailingZeros(path); })) {
      log::Warn("torn end of a scrollback not cut", "path", path, "err", *error);
    } else if (cut > 0) {
      log::Warn("torn end of a scrollback cut", "path", path, "bytes", cut);
    }
  }
}

void RemoveLastScreens(const Path& data_dir, const std::set<std::string>& live) {
  for (const std::string& id : ListSessionDirs(data_dir)) {
    if (live.contains(id)) continue;
    const Path path = LastScreenPath(data_dir, id);
    if (const auto error = Try([&] { Remove(path); }))
      log::Warn("the last screen not removed", "path", path, "err", *error);
  }
}

void RemoveLegacyEconomy(const Path& data_dir) {
  for (const char* name : {"shims", "tools/quillrun", "spareline.json", "spareline.log"}) {
    const Path path = data_dir / name;
    if (!Lstat(path)) continue;
    if (const auto error = Try([&] { RemoveAll(path); })) {
      log::Warn("не удалён остаток экономических инструментов", "path", path, "err", *error);
    }
  }
}

void EnsureSelfLinks(const Path& directory, const Strings& names) {
  MakeDirs(directory);
  for (const std::string& name : names) {
    if (ReadLink(directory / name) != ExecutablePath()) Symlink(ExecutablePath(), directory / name);
  }
}

}  // namespace orvane::session
