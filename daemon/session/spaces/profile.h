// A Space's profile, the saved picture of its windows, in workspaces/<id>/profile.json, with dated copies of the
// earlier ones beside it. Thread-safe; owned by the manager.
#pragma once

#include <functional>
#include <map>

#include "base/json.h"
#include "session/sess.h"

namespace orvane::session {

struct GridPos {
  uint32_t row = 0, col = 0;

  void Fields(json::Fields& field);
};

// One saved window.
struct ChatConfig {
  std::string name;
  Strings argv;
  std::string cwd_rel;  // relative to the Space's root
  GridPos position;
  std::string last_cmd;
  WindowType type = WindowType::kUnspecified;
  std::string agent_session_id, route, note;
  bool on_mac = false;
  std::string checkpoint;
  int64_t checkpoint_at_ms = 0;
  View view = View::kUnspecified;
  std::map<std::string, std::string> chat_settings;

  void Fields(json::Fields& field);
};

struct Profile {
  uint32_t version = 1;
  std::string name, root_dir;
  std::string layout;  // the client's own, never parsed
  std::vector<ChatConfig> chats;

  void Fields(json::Fields& field);
};

class Profiles {
 public:
  explicit Profiles(Path data_dir) : data_dir_(std::move(data_dir)) {}

  // A missing or unreadable profile is an empty one. A damaged one is moved aside.
  Profile Load(const std::string& workspace_id);

  // Writes what `change` makes of the current profile, unless that is nothing. Throws when it cannot be written.
  void Update(const std::string& workspace_id, const std::function<std::optional<Profile>(const Profile&)>& change);

  // The Space's whole directory. Only logs a failure.
  void Remove(const std::string& workspace_id);

 private:
  Profile load(const std::string& workspace_id) const;
  void save(const std::string& workspace_id, Profile profile) const;

  const Path data_dir_;
  KeyedMutex locks_;
};

// A saved directory, and back.
std::string RelCwd(const std::string& root, const std::string& directory);
std::string ResolveCwd(const std::string& root, const std::string& cwd_rel);

}  // namespace orvane::session
