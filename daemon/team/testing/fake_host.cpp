/*
 * Plays the host for the team's tests, with windows in a locked map and chat logs in real files
 * under a directory for each node. Log writes to the path that logPath derives from a window, and
 * AttachChat and ReadChatLog read the same files back. A VM's memory is a map that
 * SyncEmployeeMemory changes and reports on, as long as the VM is there and awake. Creating a chat
 * on a remote node, or asking to keep one awake, wakes it.
 */
#include "team/testing/fake_host.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "chat/api_event.h"
#include "chat/files.h"
#include "team/history/segment_log.h"

namespace orvane::team {

void FakeHost::AddWindow(LiveSession window) {
  window.running = true;
  state_.Lock()->windows[window.id] = window;
}

// The window must have been added before, since the path comes from its node, agent and session
// id. Events are appended, so the offsets of earlier ones stay valid.
void FakeHost::Log(const std::string& window_id, const chat::Events& events) {
  const Path path = logPath(GetSession(window_id).value());
  MakeDirs(DirName(path));
  File log = File::OpenForAppend(path);
  for (const chat::Event& event : events) log.Write(chat::Encode(event));
}

std::optional<WorkspaceInfo> FakeHost::Workspace(const Context&, const std::string& id) {
  if (IsOneOf(id, {"shop", "blog"})) return WorkspaceInfo{data_dir_ / id, "local"};
  if (id == "vm") return WorkspaceInfo{"/project", "vm-1", true};
  if (id == "server") return WorkspaceInfo{"/project", "server-1"};
  return std::nullopt;
}

std::optional<LiveSession> FakeHost::GetSession(const std::string& id) {
  const auto state = state_.Lock();
  const LiveSession* window = Find(state->windows, id);
  return window ? std::optional(*window) : std::nullopt;
}

std::vector<LiveSession> FakeHost::ListEmployeeSessions() {
  std::vector<LiveSession> found;
  // The lock is declared in the loop's head and so is held until the loop ends.
  for (const auto state = state_.Lock(); const auto& [id, window] : state->windows) {
    if (!window.employee_id.empty()) found.push_back(window);
  }
  return found;
}

LiveSession FakeHost::CreateEmployeeChat(const Context&, const CreateEmployeeChatInput& input) {
  // Thrown before anything is recorded: a failed creation leaves no entry in `created` and does
  // not wake the VM.
  if (create_failure) throw *create_failure;
  if (IsRemoteNode(input.node_id)) vm_asleep = false;
  const auto state = state_.Lock();
  state->created.push_back(input);
  // Counts after the push, so the first chat is "window-1" and its session, unless one is resumed,
  // "talk-of-window-1".
  const std::string id = fmt::format("window-{}", state->created.size());
  LiveSession window{.id = id,
                     .workspace_id = input.workspace_id,
                     .node_id = input.node_id,
                     .employee_id = input.employee.employee_id(),
                     .window_agent = input.argv[0],
                     .agent_session_id = FirstNonEmpty({input.resume_id, "talk-of-" + id}),
                     .running = true};
  // Stored with its session id before the returned copy loses it. For a new chat the caller gets
  // an empty id and finds the real one through GetSession.
  state->windows[id] = window;
  // The employee's files are laid over what the VM has: equal paths are overwritten, others stay.
  if (vm_memory && IsRemoteNode(input.node_id)) {
    for (const api::MemoryFile& file : input.employee.memory_files()) (*vm_memory)[file.rel_path()] = file.content();
  }
  window.agent_session_id = input.resume_id;  // a new agent has not named its session yet
  return window;
}

// The window stays in the map as one that no longer runs, which is what ends an AttachChat on it.
void FakeHost::KillSession(const Context&, const std::string& id) { state_.Lock()->windows.at(id).running = false; }

// Collects the logged events first and sends them once the reading is over. After that it blocks
// until the window is killed or `ctx` ends; events logged in the meantime are not sent.
void FakeHost::AttachChat(const Context& ctx, const std::string& id, int64_t from, const SendChatEvent& send) {
  std::vector<api::ChatEvent> events;
  ReadSegmentEvents(logPath(GetSession(id).value()), from, -1, [&](const chat::Entry& entry) {
    events.push_back(chat::ChatEventToProto(entry.event));
    events.back().set_offset(entry.offset);
  });
  std::ranges::for_each(events, send);
  PollUntil(ctx, 1ms, [&] { return !GetSession(id)->running; });
}

api::ReadChatLogResponse FakeHost::ReadChatLog(const Context&, const std::string& node_id,
                                               const api::ReadChatLogRequest& request) {
  const std::string rest = ReadFile(chat::LogPath(data_dir_ / node_id, request.agent(), request.agent_session_id()))
                               .substr(request.from_offset());
  api::ReadChatLogResponse response;
  // One line for each call, to make callers loop. For "a\nb\n" from 0 it returns "a\n" without
  // eof, and from 2 "b\n" with eof. With no newline left, find gives npos, npos + 1 wraps to 0 and
  // the data is empty; an unfinished line is thus held back, without eof.
  response.set_data(rest.substr(0, rest.find('\n') + 1));
  response.set_eof(response.data() == rest);
  return response;
}

session::HeadlessProc FakeHost::HeadlessProc(const std::string&, const Strings& argv) {
  // Looks in the bin directory of the home only, so a test has to put its agent there.
  const auto path = LookPath(argv[0], (HomeDir() / "bin").native());
  if (!path) throw Error("agent {} not found in PATH", Quote(argv[0]));
  return {*path, argv, CurrentEnv()};
}

Path FakeHost::logPath(const LiveSession& window) const {
  return chat::LogPath(data_dir_ / window.node_id, window.window_agent, window.agent_session_id);
}

Permit FakeHost::KeepNodeAwake(const Context&, const std::string& node_id) {
  if (IsRemoteNode(node_id)) vm_asleep = false;
  return nullptr;
}

api::SyncEmployeeMemoryResponse FakeHost::SyncEmployeeMemory(const Context&, const std::string&,
                                                             const api::SyncEmployeeMemoryRequest& request) {
  if (!vm_memory || vm_asleep) throw Error(ErrNodeDown);
  // Runs once, before the push is applied, as an agent that changed its memory since the last
  // sync. It is cleared before the call, so the next sync does not repeat it.
  if (vm_agent) std::exchange(vm_agent, nullptr)(*vm_memory);
  // Builds the record that tests compare: pushing a.md and deleting b.md gives "push a.md -b.md",
  // and a request with neither gives "pull".
  std::string call = request.push_files().empty() && request.delete_paths().empty() ? "pull" : "push";
  for (const api::MemoryFile& file : request.push_files()) {
    (*vm_memory)[file.rel_path()] = file.content();
    call += " " + file.rel_path();
  }
  // Deletions come after the pushed files, so a path that is in both ends up deleted.
  for (const std::string& path : request.delete_paths()) {
    vm_memory->erase(path);
    call += " -" + path;
  }
  vm_syncs.push_back(call);
  api::SyncEmployeeMemoryResponse response;
  for (const auto& [path, content] : *vm_memory) {
    // Each file's hash is reported, even when its content is held back below, so the caller can
    // tell a file that was not sent from one that is gone.
    const std::string hash = Sha256Hex(content);
    (*response.mutable_all_hashes())[path] = hash;
    const auto known = request.known_hashes().find(path);
    // The caller has this very content already.
    if (known != request.known_hashes().end() && known->second == hash) continue;
    // Exactly 1 MiB still passes. Anything larger, or not valid UTF-8, is known to the caller by
    // its hash alone.
    if (content.size() > MiB || !ValidUtf8(content)) continue;
    api::MemoryFile& file = *response.add_files();
    file.set_rel_path(path);
    file.set_content(content);
    file.set_sha256(hash);
  }
  return response;
}

}  // namespace orvane::team
