// A daemon for the team's tests. Its windows are only records, and their chat logs real files. Thread-safe, but for the
// public fields, which a test sets while nothing runs.
#pragma once

#include "chat/event.h"
#include "team/host.h"

namespace orvane::team {

class FakeHost : public Host {
 public:
  // It has the Spaces "shop" and "blog" on this machine, "vm" on the node "vm-1", and "server".
  explicit FakeHost(Path data_dir) : data_dir_(std::move(data_dir)) {}

  // An ordinary running window.
  void AddWindow(LiveSession window);

  // Adds to a window's log.
  void Log(const std::string& window_id, const chat::Events& events);

  std::vector<CreateEmployeeChatInput> created() const { return state_.Lock()->created; }
  std::vector<api::EmployeeChangedEvent> emitted() const { return state_.Lock()->emitted; }

  bool AgentSupportsChat(const std::string& agent) override { return agent != "agy"; }
  std::optional<WorkspaceInfo> Workspace(const Context&, const std::string& id) override;
  std::optional<LiveSession> GetSession(const std::string& id) override;
  std::vector<LiveSession> ListEmployeeSessions() override;
  LiveSession CreateEmployeeChat(const Context&, const CreateEmployeeChatInput& input) override;
  // Ends `vm_asleep`, as starting the VM would.
  Permit KeepNodeAwake(const Context&, const std::string& node_id) override;
  void KillSession(const Context&, const std::string& id) override;
  void WaitSessionExit(const Context&, const std::string&) override {}

  // Sends what the log holds now, and waits for the window's end without sending more: a stream that was cut short.
  void AttachChat(const Context& ctx, const std::string& id, int64_t from, const SendChatEvent& send) override;

  api::ReadChatLogResponse ReadChatLog(const Context&, const std::string&, const api::ReadChatLogRequest&) override;
  // Plays the VM's node: throws ErrNodeDown while `vm_memory` is empty or the VM sleeps.
  api::SyncEmployeeMemoryResponse SyncEmployeeMemory(const Context&, const std::string&,
                                                     const api::SyncEmployeeMemoryRequest& request) override;
  std::vector<api::AgentLimits> AgentLimits(const Context&) override { return limits; }

  // The program of that name in ~/bin.
  session::HeadlessProc HeadlessProc(const std::string&, const Strings& argv) override;

  void Emit(const api::EmployeeChangedEvent& event) override { state_.Lock()->emitted.push_back(event); }
  void Count(std::string_view) override {}

  std::vector<api::AgentLimits> limits;
  std::optional<Error> create_failure;
  // The employee's memory files on the VM, by path, as a window there is given them and writes them.
  std::optional<std::map<std::string, std::string>> vm_memory;
  std::atomic<bool> vm_asleep = false;
  Strings vm_syncs;  // "pull", or "push" with the paths pushed and "-" those deleted
  // The agent on the VM, which may write to its files before the next sync.
  std::function<void(std::map<std::string, std::string>& files)> vm_agent;

 private:
  struct State {
    std::map<std::string, LiveSession> windows;
    std::vector<CreateEmployeeChatInput> created;
    std::vector<api::EmployeeChangedEvent> emitted;
  };

  Path logPath(const LiveSession& window) const;

  const Path data_dir_;
  Guarded<State> state_;
};

inline chat::Event User(std::string text, int64_t at_ms = 1) { return {chat::UserMessage{std::move(text)}, "", at_ms}; }
inline chat::Event Reply(std::string message_id, std::string text, int64_t at_ms = 1) {
  return {chat::AgentText{std::move(message_id), std::move(text)}, "", at_ms};
}

}  // namespace orvane::team
