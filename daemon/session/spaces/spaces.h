// What happens to a Space's windows as a whole: they are saved into its profile, brought back from it, and ended.
// An unknown Space throws ErrWorkspaceNotFound. Thread-safe; owned by the manager.
#pragma once

#include "session/notes.h"
#include "session/spaces/profile.h"
#include "session/spawner.h"
#include "session/window_table.h"

namespace orvane::session {

// Where the client shows a window.
struct Placement {
  std::string chat_name;
  GridPos position;
  bool on_mac = false;
};

struct ChatSession {
  SessPtr window;
  Placement placement;
};

struct OpenedSpace {
  std::vector<ChatSession> windows;
  std::string layout;
};

class Spaces {
 public:
  struct Parts {
    Path data_dir;
    Registry& registry;
    Profiles& profiles;
    Notes& notes;
    const WindowEnv& env;
    const Spawner& spawner;
    WindowTable& table;
  };
  explicit Spaces(Parts parts) : parts_(std::move(parts)) {}

  // Starts the saved windows that do not run yet; one that fails is logged and left out.
  OpenedSpace Open(std::string_view workspace_id);

  // Replaces the profile by the running windows, so placed.
  void UpdateLayout(std::string_view workspace_id, const std::string& layout, const std::vector<Placement>& placements);

  // Replaces the profile by one that the client made.
  void SaveProfile(const std::string& workspace_id, Profile profile);

  // With `kill`, saves the windows and ends them; when they cannot be saved they keep running.
  void Close(const Context& ctx, std::string_view workspace_id, bool kill);

  // Forgets the Space and ends its windows, also those that an opening under way has started: that opening starts no
  // more, and the deletion waits for it.
  void Delete(const Context& ctx, const std::string& workspace_id);

  // Saves the windows of every Space that has any. Only logs failures.
  void SnapshotAllProfiles();

 private:
  SessPtr restore(const Workspace& space, const ChatConfig& saved);
  SessPtr start(const Workspace& space, const ChatConfig& saved) const;
  void snapshotProfile(const Workspace& space, const Windows& running);
  Profile capture(const Workspace& space, const Windows& running, const Profile& current) const;
  ChatConfig captureWindow(const Workspace& space, const Sess& window, const ChatConfig& before) const;

  const Parts parts_;
  KeyedMutex opening_;
};

}  // namespace orvane::session
