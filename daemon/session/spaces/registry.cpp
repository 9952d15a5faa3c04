/*
 * Keeps the list of Spaces in memory and mirrors it to workspaces.json. Each edit works on a copy
 * of the list under the lock, and save makes that copy current only once it is on disk, so a
 * failed write leaves memory as it was. The constructor loads the file and makes sure that the
 * default Space exists. A file that could neither be read nor set aside is remembered in the
 * state, and save has to back it up before writing.
 */
#include "session/spaces/registry.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "host/json_backup.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

struct RegistryFile {
  int64_t version = 1;
  std::vector<Workspace> workspaces;

  void Fields(json::Fields& field) {
    field("version", version);
    field("workspaces", workspaces);
  }
};

// Taking the list as auto lets const and mutable callers share this; the pointer is null when no
// Space has the id.
auto* find(auto& spaces, std::string_view id) {
  return FindIf(spaces, [&](const Workspace& space) { return space.id == id; });
}

auto& existing(auto& spaces, std::string_view id) {
  if (auto* space = find(spaces, id)) return *space;
  throw Error(ErrWorkspaceNotFound, fmt::format("{}: {}", ErrWorkspaceNotFound.text, id));
}

// The reference lasts only until the list next grows, since adding may move its elements.
Workspace& findOrAdd(std::vector<Workspace>& spaces, std::string_view id) {
  Workspace* space = find(spaces, id);
  return space ? *space : spaces.emplace_back(Workspace{.id = std::string(id), .created_at = Now()});
}

Workspace& named(Workspace& space, const std::string& name, const std::string& root_dir) {
  space.name = name;
  space.root_dir = root_dir;
  return space;
}

// False sorts before true, so the default Space comes first and the rest follow by age. Spaces
// created at the same time keep their order.
void sortSpaces(std::vector<Workspace>& spaces) {
  std::ranges::stable_sort(
      spaces, {}, [](const Workspace& space) { return std::pair(space.id != kDefaultWorkspace, space.created_at); });
}

}  // namespace

void Workspace::Fields(json::Fields& field) {
  field("id", id);
  field("name", name);
  field("root_dir", root_dir);
  field("created_at", created_at);
  // Left out while false, so a Space saved without this key has proposals allowed.
  field("agent_proposals_off", agent_proposals_off, json::kOmitEmpty);
}

Registry::Registry(const Path& data_dir) : path_(data_dir / "workspaces.json") {
  const auto state = state_.Lock();
  load(*state);
  if (Workspace& standing = findOrAdd(state->spaces, kDefaultWorkspace); standing.name.empty()) {
    standing.name = kDefaultWorkspace;
  }
  // Save sorts its own copy and may fail, so the list in memory is sorted here as well.
  sortSpaces(state->spaces);
  Try([&] { save(*state, state->spaces); });  // logged there
}

std::optional<Workspace> Registry::Find(std::string_view id) const {
  const auto state = state_.Lock();
  const Workspace* space = find(state->spaces, id);
  return space ? std::optional(*space) : std::nullopt;
}

// The temporary lock lives until the end of the return expression, by which time the Space has
// been copied out.
Workspace Registry::Get(std::string_view id) const { return existing(state_.Lock()->spaces, id); }

std::optional<Path> Registry::Root(std::string_view id) const {
  const auto space = Find(id);
  // A Space with no directory of its own gets HOME, while an unknown id gives nothing.
  return space ? std::optional<Path>(FirstNonEmpty({space->root_dir, GetEnv("HOME")})) : std::nullopt;
}

bool Registry::AgentProposals(std::string_view id) const {
  const auto space = Find(id);
  return space && !space->agent_proposals_off;
}

Workspace Registry::Create(const std::string& name, const std::string& root_dir) {
  return Ensure(NewUuid(), name, root_dir);
}

// Calling it again with the same id updates the name and directory and keeps the creation time.
Workspace Registry::Ensure(const std::string& id, const std::string& name, const std::string& root_dir) {
  if (!IsIdentifier(id) || id == kDefaultWorkspace) throw Error("workspace id {}: empty or reserved", Quote(id));
  if (name.empty()) throw Error(ErrEmptyName);
  return change([&](Spaces& spaces) -> Workspace& { return named(findOrAdd(spaces, id), name, root_dir); });
}

Workspace Registry::Update(const std::string& id, const std::string& name, const std::string& root_dir) {
  if (name.empty()) throw Error(ErrEmptyName);
  return change([&](Spaces& spaces) -> Workspace& { return named(existing(spaces, id), name, root_dir); });
}

Workspace Registry::SetAgentProposals(const std::string& id, bool allowed) {
  return change([&](Spaces& spaces) -> Workspace& {
    Workspace& space = existing(spaces, id);
    space.agent_proposals_off = !allowed;
    return space;
  });
}

void Registry::Remove(const std::string& id) {
  if (id == kDefaultWorkspace) throw Error(ErrDefaultWorkspace);
  const auto state = state_.Lock();
  Spaces spaces = state->spaces;
  // The value comes from the list in the state and not from the copy, because erasing shifts the
  // copy's elements while they are still being compared. An unknown id throws here, before
  // anything is written.
  std::erase(spaces, existing(state->spaces, id));
  save(*state, std::move(spaces));
}

Workspace Registry::change(const std::function<Workspace&(Spaces&)>& edit) {
  const auto state = state_.Lock();
  Spaces spaces = state->spaces;
  // Copied before the list is moved into save, as the edit returns a reference into that list.
  const Workspace changed = edit(spaces);
  // An edit that changes nothing does not touch the disk.
  if (spaces != state->spaces) save(*state, std::move(spaces));
  return changed;
}

void Registry::load(State& state) const {
  std::optional<std::string> text;
  const auto unread = Try([&] { text = ReadFileIfExists(path_); });
  if (unread) log::Warn("workspaces.json не прочитан", "err", *unread);
  if (!text && !unread) return;
  RegistryFile file;
  // A read error stands in for a decoding error, which also keeps the absent text from being
  // decoded.
  if (const auto damage = unread ? unread : json::DecodeInto(*text, file)) {
    text = host::Recover(path_, damage->message(), [](const std::string& previous) {
      RegistryFile decoded;
      return !json::DecodeInto(previous, decoded);
    });
    // Where it could not be set aside, what stays there is never written over unread.
    state.file_unread = Exists(path_) && (!text || !TryReadFile(path_));
    if (!text || json::DecodeInto(*text, file)) return;
  }
  for (const Workspace& space : file.workspaces) {
    // Entries without an id or a name are skipped. Of two with the same id, the later one wins but
    // takes the earlier one's place.
    if (!space.id.empty() && !space.name.empty()) findOrAdd(state.spaces, space.id) = space;
  }
}

void Registry::save(State& state, Spaces spaces) const try {
  // When the backup throws, the flag stays set and the file stays untouched, so the next save
  // tries again.
  if (state.file_unread) host::Backup(path_);
  state.file_unread = false;
  sortSpaces(spaces);
  WriteFileAtomic(path_, json::Encode(RegistryFile{.workspaces = spaces}, json::kIndented),
                  {.make_dirs = true, .keep_previous = true});
  state.spaces = std::move(spaces);
} catch (const Error& error) {
  log::Warn("workspaces.json не записан", "err", error);
  throw;
}

}  // namespace orvane::session
