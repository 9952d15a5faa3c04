// A window whose pseudo-terminal this process owns: inside the daemon, or inside a `supervise` process. One thread
// reads the terminal. Destroying a window that still runs kills its program.
#pragma once

#include "base/tasks.h"
#include "session/pty/output.h"
#include "session/pty/pty.h"
#include "session/pty/shell_integration.h"
#include "session/upgrade/state.h"

namespace orvane::session {

struct WindowSpec {
  std::string id, workspace_id, chat_name;
  std::string cwd;  // empty: the home directory
  Strings argv;     // empty: the user's login shell
  TerminalSize size;
  WindowType type = WindowType::kUnspecified;
  Env extra_env;
  std::string resume_id;  // the conversation that the agent opens again, when that is known
  // Where that stood when the window was asked for; the spawner finds it. None from a daemon of a version before.
  std::optional<agents::UsageStart> usage_start;
};

class Session : public Sess {
 public:
  // Leaves nothing behind when it throws.
  static std::shared_ptr<Session> Create(const Path& data_dir, WindowSpec spec);

  // A window of the image before a live upgrade.
  static std::shared_ptr<Session> Adopt(const Path& data_dir, const HandoffSession& record, Fd master);

  int ExitCode() const override { return status_.Lock()->exit_code; }
  std::optional<Error> ExitCause() const override { return status_.Lock()->exit_cause; }
  uint64_t Size() const override { return output_.Size(); }
  std::string CurrentDir() const override;
  std::string LastCommand() const override { return status_.Lock()->last_command; }
  std::string AgentSessionID() const override { return status_.Lock()->agent_session_id; }
  void SetAgentSessionID(const std::string& id) override { status_.Lock()->agent_session_id = id; }
  pid_t RootPid() const override { return process_.pid(); }

  std::unique_ptr<ChunkStream> Attach(const Context&, uint64_t from) override { return output_.Attach(from); }
  // With a queue that holds at most `queue_bytes`.
  std::unique_ptr<ChunkStream> Attach(const Context&, uint64_t from, size_t queue_bytes) {
    return output_.Attach(from, queue_bytes);
  }
  ScreenSnapshot Snapshot(const Context&) override { return output_.Snapshot(); }
  void Forget() override { output_.Forget(); }
  void Write(const Context& ctx, std::string_view input) override;
  void Resize(const Context& ctx, uint16_t cols, uint16_t rows) override;
  void Kill(int signal) override;

  // For a supervisor that tells its daemon of each change of the window's status: output, a command, the end. While
  // the permit lives, each change counts; AwaitStatusChange waits until the count differs from `seen` and returns it.
  Permit WatchStatus();
  uint64_t StatusChanges() const { return status_.Lock()->changes; }
  std::optional<uint64_t> AwaitStatusChange(const Context& ctx, uint64_t seen);

  // Stops reading where file, screen and size agree, and describes the window there; nothing when it has ended or has
  // lost its terminal. What the program writes meanwhile waits in the terminal. Thaw must follow, even after a throw.
  std::optional<HandoffSession> Freeze(const Context& ctx);
  void Thaw();

 private:
  struct Status {
    std::shared_ptr<Stream> master;                                      // null once closed
    std::shared_ptr<const Bell> typed = std::make_shared<const Bell>();  // rung once a keystroke is in the terminal
    int exit_code = 0;
    std::optional<Error> exit_cause;
    std::string last_command, agent_session_id;
    uint64_t changes = 0;  // while a status is watched
  };
  struct Parking {
    std::stop_source request;
    bool parked = false;
  };
  struct LiveCwd {
    std::string directory;
    std::optional<Instant> read_at;
  };

  Session(WindowInfo info, PtyProcess pty, File scrollback, TerminalSize size, std::string_view screen);

  std::string_view writeUntil(const Context& ctx, std::string_view input);
  void startReading();
  void readLoop(const Context& ctx);
  Context parkIfAsked(const Context& ctx);
  bool readToEnd(const Context& ctx);
  void awaitOutput(const Context& ctx, const Arrivals& arrivals, const Bell& typed, std::optional<Instant>& watching,
                   FlushWaiters& waiters, Instant flooded);
  void hangUp();
  void finish();
  void noteChange();
  std::shared_ptr<Stream> master() const;

  Process process_;
  Output output_;
  CommandScanner scanner_;
  Guarded<Status> status_;
  Condition status_changed_;
  std::atomic<size_t> status_watchers_ = 0;  // the reader counts changes only while it is not 0
  mutable Guarded<LiveCwd> live_cwd_;
  Latch killed_, hung_up_;
  Guarded<Parking> parking_;
  Condition parking_changed_;
  Semaphore writing_;
  TaskGroup tasks_;
};

}  // namespace orvane::session
