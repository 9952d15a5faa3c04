// handoff.json: what the image before a live upgrade tells the one after it. Its descriptor numbers mean something only
// inside that one process.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "session/sess.h"

namespace orvane::session {

inline constexpr int kHandoffFormat = 1;
inline constexpr std::string_view kHandoffVariable = "ORVANE_HANDOFF";

// The last input number applied for one client.
struct InputSeq {
  std::string client;
  uint64_t seq = 0;

  void Fields(json::Fields& field);
  bool operator==(const InputSeq&) const = default;
};
using InputTable = std::map<std::string, std::vector<InputSeq>>;  // by window id

// One frozen window.
struct HandoffSession {
  std::string id, workspace_id, chat_name;
  Strings argv;
  std::string cwd;
  Time created_at;
  WindowType window_type = WindowType::kUnspecified;
  bool cache_proxied = false;
  std::optional<agents::UsageStart> usage_start;
  std::string levers;  // only older images write it
  std::string agent_session_id, last_cmd;
  int pty_fd = -1;
  pid_t pid = 0;
  uint64_t size = 0;
  std::string screen;  // a snapshot, in base64

  void Fields(json::Fields& field);
};

// The window manager's share.
struct HandoffState {
  std::vector<HandoffSession> sessions;
  std::map<std::string, std::string> usage_claims;  // transcript path to window id
  int cache_proxy_fd = -1;
  InputTable input;

  void Fields(json::Fields& field);
};

struct UpgradeState {
  // In a new image, the state that it was started with; the file and the variable that named it are removed.
  static std::optional<UpgradeState> Accept();

  // All that must stay open across the exec.
  std::vector<int> FDs() const;

  int format = 0;
  std::string from_version;
  Path binary;
  int lock_fd = -1, listen_fd = -1;
  HandoffState manager;
  Path resources;  // of the image before, which the new one takes on where it has none beside it

  void Fields(json::Fields& field);
};

}  // namespace orvane::session
