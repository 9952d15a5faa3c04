#include "session/data_dir.h"

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"

namespace orvane::session {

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
