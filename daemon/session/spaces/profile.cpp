/*
 * Loads and saves one JSON profile per Space, and converts window directories to and from the form
 * stored in it. The public methods take the Space's lock and then call the private load and save,
 * which rely on it being held. A load never throws an Error but falls back to an empty profile, so
 * save looks at the file again before replacing it: readable text may be copied to the snapshots,
 * and anything else is moved aside first.
 */
#include "session/spaces/profile.h"

#include "base/files.h"
#include "base/log.h"
#include "host/json_backup.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

constexpr size_t kKeptSnapshots = 48;
constexpr Duration kSnapshotEvery = 15min;

// Keeps a copy of the profile that is about to be replaced: now and then, and always before windows are dropped.
void rotateSnapshot(const Path& directory, const std::string& previous, bool drops_windows) {
  // The first entry is taken as the newest copy, both for its age and for comparing its text.
  const auto copies = host::ListNumbered(directory, "profile-", ".json");
  if (!copies.empty()) {
    const bool recent = FromUnixSeconds(copies[0].number) > Now() - kSnapshotEvery;
    // Dropping windows overrides the 15 minutes, but not the check for equal text, so the same
    // profile is not copied twice in a row.
    if ((recent && !drops_windows) || TryReadFile(copies[0].path) == previous) return;
  }
  if (const auto error = Try([&] { MakeDirs(directory); })) {
    // A copy that fails is only logged, and the save itself goes on.
    return log::Warn("каталог копий слепка не создан", "dir", directory, "err", *error);
  }
  const Path path = directory / fmt::format("profile-{}.json", host::NextStamp(copies));
  if (const auto error = Try([&] { WriteFileAtomic(path, previous); })) {
    return log::Warn("копия слепка не записана", "path", path, "err", *error);
  }
  // Comes after the write, so a failed copy does not cost an older one.
  host::PruneCopies(copies, kKeptSnapshots);
}

// Runs one step of a save, logging its failure on the way up.
void logging(std::string_view failure, const std::string& workspace_id, const std::function<void()>& step) {
  if (const auto error = Try(step)) {
    log::Warn(failure, "ws", workspace_id, "err", *error);
    throw *error;
  }
}

}  // namespace

void GridPos::Fields(json::Fields& field) {
  field("row", row);
  field("col", col);
}

// The same list serves reading and writing, so a changed key would lose the value in profiles
// already saved. Fields marked kOmitEmpty are absent from the file while they are empty, zero or
// false.
void ChatConfig::Fields(json::Fields& field) {
  field("name", name);
  field("argv", argv, json::kNullIfEmpty);
  field("cwd_rel", cwd_rel);
  field("position", position);
  field("last_cmd", last_cmd, json::kOmitEmpty);
  field("type", type, json::kOmitEmpty);
  field("agent_session_id", agent_session_id, json::kOmitEmpty);
  field("route", route, json::kOmitEmpty);
  field("note", note, json::kOmitEmpty);
  field("on_mac", on_mac, json::kOmitEmpty);
  field("checkpoint", checkpoint, json::kOmitEmpty);
  field("checkpoint_at_ms", checkpoint_at_ms, json::kOmitEmpty);
  field("view", view, json::kOmitEmpty);
  field("chat_settings", chat_settings, json::kOmitEmpty);
}

void Profile::Fields(json::Fields& field) {
  field("version", version);
  field("name", name);
  field("root_dir", root_dir);
  field("layout", layout);
  field("chats", chats, json::kNullIfEmpty);
}

Profile Profiles::Load(const std::string& workspace_id) {
  const Permit lock = locks_.Lock({}, workspace_id);
  return load(workspace_id);
}

void Profiles::Update(const std::string& workspace_id,
                      const std::function<std::optional<Profile>(const Profile&)>& change) {
  // Held from the load to the save, so two updates of one Space cannot overwrite each other's
  // changes.
  const Permit lock = locks_.Lock({}, workspace_id);
  if (auto changed = change(load(workspace_id))) save(workspace_id, std::move(*changed));
}

void Profiles::Remove(const std::string& workspace_id) {
  const Permit lock = locks_.Lock({}, workspace_id);
  if (const auto error = Try([&] { RemoveAll(WorkspaceDir(data_dir_, workspace_id)); })) {
    log::Warn("каталог воркспейса не удалён", "ws", workspace_id, "err", *error);
  }
}

Profile Profiles::load(const std::string& workspace_id) const try {
  const Path path = WorkspaceDir(data_dir_, workspace_id) / "profile.json";
  const auto text = ReadFileIfExists(path);
  Profile profile;
  // A missing file is no damage and gives the default profile.
  const auto damage = text ? json::DecodeInto(*text, profile) : std::nullopt;
  if (!damage) return profile;
  // DecodeInto returns an error or nothing, so the negation accepts just those bytes that decode
  // as a profile.
  const auto previous = host::Recover(path, damage->message(), [](const std::string& bytes) {
    Profile decoded;
    return !json::DecodeInto(bytes, decoded);
  });
  if (!previous || json::DecodeInto(*previous, profile)) return {};
  return profile;
} catch (const Error& error) {
  log::Warn("profile.json не прочитан", "ws", workspace_id, "err", error);
  return {};
}

void Profiles::save(const std::string& workspace_id, Profile profile) const {
  profile.version = 1;
  const Path directory = WorkspaceDir(data_dir_, workspace_id), path = directory / "profile.json";
  logging("каталог воркспейса не создан", workspace_id, [&] { MakeDirs(directory); });
  logging("profile.json не записан", workspace_id, [&] {
    const std::string text = TryReadFile(path).value_or("");
    if (const auto previous = json::TryDecode<Profile>(text)) {
      // Only the number of windows is compared: going from 60 to 59 forces a copy, while swapping
      // one window for another does not.
      rotateSnapshot(directory / "snapshots", text, profile.chats.size() < previous->chats.size());
    } else {
      // Throws when the file cannot be moved, which keeps the write below from being reached.
      host::Backup(path);  // what we could not read is not ours to overwrite
    }
    WriteFileAtomic(path, json::Encode(profile, json::kIndented), {.keep_previous = true});
  });
}

// Links are resolved on both sides, so a root reached through a link still matches. For root /w,
// the directory /w/src is saved as src; where no relative path can be made, the absolute one is
// kept.
std::string RelCwd(const std::string& root, const std::string& directory) {
  if (root.empty() || directory.empty()) return directory;
  const Path resolved = RealPath(directory).value_or(directory);
  return RelativePath(RealPath(root).value_or(root), resolved).value_or(resolved);
}

std::string ResolveCwd(const std::string& root, const std::string& cwd_rel) {
  if (cwd_rel.empty()) return root;
  // An absolute path is one that RelCwd could not make relative, so the root is not put before it.
  return cwd_rel.starts_with('/') || root.empty() ? cwd_rel : JoinPath(root, cwd_rel).native();
}

}  // namespace orvane::session
