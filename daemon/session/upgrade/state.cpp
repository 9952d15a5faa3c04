/*
 * Defines the JSON that one image leaves for the next, and how the new image takes it in. The
 * Coordinator encodes an UpgradeState before the exec and Accept decodes it afterwards in the same
 * process, where the descriptors listed by FDs are still open under the same numbers. Each type
 * names its keys once in Fields, for writing and reading alike.
 */
#include "session/upgrade/state.h"

#include "base/env.h"
#include "base/files.h"

namespace orvane::session {

void InputSeq::Fields(json::Fields& field) {
  field("client", client);
  field("seq", seq);
}

// Writer and reader may be different builds, so the keys are the contract: a member can be renamed
// freely, a key cannot. An incompatible change needs another kHandoffFormat, which Check compares
// before the exec and Accept after it.
void HandoffSession::Fields(json::Fields& field) {
  field("id", id);
  field("workspace_id", workspace_id);
  field("chat_name", chat_name, json::kOmitEmpty);
  field("argv", argv, json::kNullIfEmpty);
  field("cwd", cwd);
  field("created_at", created_at);
  field("window_type", window_type);
  field("cache_proxied", cache_proxied, json::kOmitEmpty);
  field("usage_start", usage_start, json::kOmitEmpty);
  field("levers", levers, json::kOmitEmpty);
  field("agent_session_id", agent_session_id, json::kOmitEmpty);
  field("last_cmd", last_cmd, json::kOmitEmpty);
  field("pty_fd", pty_fd);
  field("pid", pid);
  field("size", size);
  field("screen", screen);
}

void HandoffState::Fields(json::Fields& field) {
  field("sessions", sessions, json::kNullIfEmpty);
  field("usage_claims", usage_claims, json::kOmitEmpty);
  field("cache_proxy_fd", cache_proxy_fd);
  field("input", input, json::kOmitEmpty);
}

void UpgradeState::Fields(json::Fields& field) {
  field("format", format);
  field("from_version", from_version);
  field("binary", binary);
  field("lock_fd", lock_fd);
  field("listen_fd", listen_fd);
  field("manager", manager);
  field("resources", resources, json::kOmitEmpty);
}

std::optional<UpgradeState> UpgradeState::Accept() {
  const Path path = GetEnv(kHandoffVariable);
  // An ordinary start, not one after a handoff.
  if (path.empty()) return std::nullopt;
  ::unsetenv(std::string(kHandoffVariable).c_str());
  // Set up before the read, so the file goes even when reading or decoding throws, and no later
  // start can take up stale descriptor numbers.
  const Cleanup remove = [&] { Try([&] { Remove(path); }); };
  const std::string text = ReadFile(path);
  auto state = Wrapping("handoff state", [&] { return json::Decode<UpgradeState>(text); });
  if (state.format != kHandoffFormat) throw Error("handoff state format {}, want {}", state.format, kHandoffFormat);
  return state;
}

std::vector<int> UpgradeState::FDs() const {
  std::vector<int> fds = {lock_fd, listen_fd};
  for (const HandoffSession& window : manager.sessions) fds.push_back(window.pty_fd);
  fds.push_back(manager.cache_proxy_fd);
  // -1 stands for a descriptor that is not there: lock 3, no listener, one window on 7 and no
  // proxy give {3, 7}.
  std::erase(fds, -1);
  return fds;
}

}  // namespace orvane::session
