// The Spaces of this node, in memory and in workspaces.json. A change that cannot be written throws and does not
// happen. The Space "default" always exists. Thread-safe; owned by the manager.
#pragma once

#include <functional>
#include <vector>

#include "base/json.h"
#include "base/sync.h"

namespace orvane::session {

inline constexpr Sentinel ErrWorkspaceNotFound{"workspace not found"};
inline constexpr Sentinel ErrEmptyName{"workspace name must not be empty"};
inline constexpr Sentinel ErrDefaultWorkspace{"default workspace cannot be closed"};

struct Workspace {
  std::string id, name;
  std::string root_dir;  // empty: the home directory
  Time created_at;
  bool agent_proposals_off = false;

  void Fields(json::Fields& field);
  bool operator==(const Workspace&) const = default;
};

class Registry {
 public:
  explicit Registry(const Path& data_dir);

  // "default" first, then the oldest first.
  std::vector<Workspace> List() const { return state_.Lock()->spaces; }

  std::optional<Workspace> Find(std::string_view id) const;
  Workspace Get(std::string_view id) const;  // throws ErrWorkspaceNotFound

  // Where the Space's work happens; nothing for an unknown Space.
  std::optional<Path> Root(std::string_view id) const;

  // Whether agents in the Space may propose automations.
  bool AgentProposals(std::string_view id) const;

  Workspace Create(const std::string& name, const std::string& root_dir);
  // Creates it under that id, or updates it.
  Workspace Ensure(const std::string& id, const std::string& name, const std::string& root_dir);
  Workspace Update(const std::string& id, const std::string& name, const std::string& root_dir);
  Workspace SetAgentProposals(const std::string& id, bool allowed);
  void Remove(const std::string& id);

 private:
  using Spaces = std::vector<Workspace>;
  struct State {
    Spaces spaces;
    bool file_unread = false;  // the file on disk holds what we could not read, and is not ours to overwrite
  };

  void load(State& state) const;
  void save(State& state, Spaces spaces) const;
  Workspace change(const std::function<Workspace&(Spaces&)>& edit);

  const Path path_;
  Guarded<State> state_;
};

}  // namespace orvane::session
