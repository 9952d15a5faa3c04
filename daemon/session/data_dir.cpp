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
