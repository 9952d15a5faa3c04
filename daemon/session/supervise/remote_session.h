// The daemon's handle on a window that a `supervise` process owns. One thread keeps its status fresh: the supervisor
// tells it of each change, or, where it came from an image that cannot, is asked twice a second. Each attach and each
// snapshot has a connection of its own.
#pragma once

#include "base/net.h"
#include "base/tasks.h"
#include "session/pty/session.h"
#include "session/supervise/wire.h"

namespace orvane::session {

class RemoteSession : public Sess, public std::enable_shared_from_this<RemoteSession> {
 public:
  // Starts a supervisor for the window, and connects to it.
  static std::shared_ptr<RemoteSession> Spawn(const Path& data_dir, const WindowSpec& spec);

  // Connects to a supervisor that runs already.
  RemoteSession(Path data_dir, const SessionMeta& meta);

  int ExitCode() const override { return status_.Lock()->exit_code; }
  uint64_t Size() const override { return status_.Lock()->size; }
  std::string CurrentDir() const override { return status_.Lock()->current_dir; }
  std::string LastCommand() const override { return status_.Lock()->last_command; }
  std::string AgentSessionID() const override { return status_.Lock()->agent_session_id; }
  void SetAgentSessionID(const std::string& id) override;
  pid_t RootPid() const override { return supervisor_pid_; }

  // Throws ErrInvalidOffset for an offset beyond the output.
  std::unique_ptr<ChunkStream> Attach(const Context& ctx, uint64_t from) override;
  ScreenSnapshot Snapshot(const Context& ctx) override;
  void Write(const Context& ctx, std::string_view input) override;
  void WriteNumbered(const Context& ctx, std::string_view input, const std::string& client, uint64_t seq) override;
  void Resize(const Context& ctx, uint16_t cols, uint16_t rows) override;
  void Kill(int signal) override;
  bool Close() override;
  void Forget() override;

  // Until the supervisor has told how the window stands, or `ctx` ends: one taken up again may have ended while no
  // daemon heard it. False when `ctx` ended first.
  bool AwaitStatus(const Context& ctx) const { return told_.Wait(ctx); }

 private:
  class Follower;

  Socket dialWith(const Context& ctx, const std::string& frame) const;
  uint64_t freshSize(const Context& ctx);  // the size as the supervisor tells it now, else as we know it
  void send(const Context& ctx, const std::string& frame);
  void watch(const Context& ctx);
  void apply(Frame frame);
  void markExited(int code);
  ScreenSnapshot lastScreen() const;

  const Path data_dir_, socket_;
  const pid_t supervisor_pid_;
  const bool numbers_input_, pushes_status_;
  Socket control_;
  Semaphore sending_;
  std::string unsent_;  // under `sending_`: the rest of a frame whose sender gave up
  Guarded<WireStatus> status_;
  Latch told_;  // a status has come, or the end
  Latch closed_;
  TaskGroup watcher_;
};

// The supervisors that outlived an earlier daemon. Removes the directories of those that did not.
std::vector<SessionMeta> FindSupervisors(const Path& data_dir);

// Waits until a supervisor that was just started is `ready`. Throws "timeout" after five seconds, or its exit status
// when it gives up sooner.
void AwaitSupervisor(const Process& supervisor, const std::function<bool()>& ready);

}  // namespace orvane::session
