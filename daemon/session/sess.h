// The contract that every kind of window meets: one in this process (Session), one in a `supervise` process
// (RemoteSession), and a chat. Windows are shared between the manager and the requests that use them, and thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>

#include "agents/agent.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/text.h"

namespace orvane::session {

inline constexpr Sentinel ErrSessionNotFound{"session not found"};
inline constexpr Sentinel ErrInvalidOffset{"attach offset beyond scrollback size"};
inline constexpr Sentinel ErrSubscriberDropped{"subscriber dropped (too slow or cancelled)"};
inline constexpr Sentinel ErrChatView{"session: window is in chat view; use chat RPCs"};
inline constexpr Sentinel ErrHandoffInProgress{"daemon is updating, retry in a few seconds"};

// The numbers of these three are stored on disk.
enum class State { kStarting, kRunning, kExited };
enum class WindowType { kUnspecified, kTerminal, kAgent };
enum class View { kUnspecified, kNative, kChat };

// The hint when there is one; else a shell, or no command, makes a terminal and anything else an agent window.
WindowType NormalizeWindowType(WindowType hinted, const Strings& argv);

// The adapter of a command line's program, or null.
const agents::Agent* AgentOf(const Strings& argv);

// A piece of a window's output. All who receive it share its bytes.
struct Chunk {
  uint64_t offset = 0;
  std::shared_ptr<const std::string> data;
  bool is_replay = false;

  uint64_t end() const { return offset + data->size(); }
};

// Where a stream's live output may go straight from the window's own thread, sparing the stream's reader a wake-up,
// while that reader waits with nothing queued. Its owner keeps it alive until the call that offered it returns.
class ChunkSink {
 public:
  enum class Sent { kNothing, kPart, kWhole };

  // On the window's thread, under its output's lock, so it never waits: the live output at `offset`, whose bytes are
  // the caller's and last only until it returns. kNothing leaves the chunk to the stream as ever; kPart means that the
  // rest of it is owed, and goes out in Flush before anything else.
  virtual Sent TrySend(uint64_t offset, std::string_view bytes) = 0;
  // On the reader's thread: sends what TrySend left, waiting as a send does.
  virtual void Flush(const Context& ctx) = 0;

 protected:
  ~ChunkSink() = default;
};

// One attach: the output from an offset on, replayed and then live, with no gap and no overlap. For one thread.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;

  // Nothing once the window has ended and all its output was delivered. Throws ErrSubscriberDropped when the reader
  // fell too far behind, the context's error when that ends, and anything else when the replay cannot be read.
  virtual std::optional<Chunk> Next(const Context& ctx) = 0;

  // The same, but while it waits a live chunk may go to `sink` instead, and is then not returned. A window in another
  // process has no such road, and returns everything.
  virtual std::optional<Chunk> NextOrSend(const Context& ctx, ChunkSink&) { return Next(ctx); }
};

// What redraws the screen, and the output offset that it stands for.
struct ScreenSnapshot {
  std::string bytes;
  uint64_t offset = 0;
};

// What is settled when a window starts.
struct WindowInfo {
  std::string id, workspace_id, chat_name;
  Strings argv;
  std::string cwd;
  Time created_at;
  WindowType type = WindowType::kUnspecified;
  bool cache_proxied = false;
  std::string employee_id;
  std::optional<agents::UsageStart> usage_start;  // none for a window that a version before opened
};

// The same, as a record of the window keeps it: the state that a live upgrade hands over, or a supervisor's meta.json.
template <typename Record>
WindowInfo WindowInfoOf(const Record& record, bool cache_proxied) {
  return {.id = record.id,
          .workspace_id = record.workspace_id,
          .chat_name = record.chat_name,
          .argv = record.argv,
          .cwd = record.cwd,
          .created_at = record.created_at,
          .type = record.window_type,
          .cache_proxied = cache_proxied,
          .usage_start = record.usage_start};
}

class Sess {
 public:
  virtual ~Sess() = default;

  const std::string& ID() const { return info_.id; }
  const std::string& WorkspaceID() const { return info_.workspace_id; }
  const std::string& ChatName() const { return info_.chat_name; }
  const Strings& Argv() const { return info_.argv; }
  const std::string& Cwd() const { return info_.cwd; }
  Time CreatedAt() const { return info_.created_at; }
  session::WindowType WindowType() const { return info_.type; }
  bool CacheProxied() const { return info_.cache_proxied; }
  const std::string& EmployeeID() const { return info_.employee_id; }
  const std::optional<agents::UsageStart>& UsageFrom() const { return info_.usage_start; }

  // Set when the window has ended, or this handle has let go of it. The exit code is final by then.
  const Latch& Done() const { return done_; }
  bool Running() const { return !done_.IsSet(); }
  session::State State() const { return Running() ? State::kRunning : State::kExited; }

  // -1 when it is not known, or a signal ended the program.
  virtual int ExitCode() const = 0;

  // Why the window ended, when that was a failure of ours and not its program's exit.
  virtual std::optional<Error> ExitCause() const { return std::nullopt; }

  virtual uint64_t Size() const = 0;  // bytes of output so far
  virtual std::string CurrentDir() const = 0;
  virtual std::string LastCommand() const = 0;

  // The agent's own id of its conversation; "" until it is known.
  virtual std::string AgentSessionID() const = 0;
  virtual void SetAgentSessionID(const std::string& id) = 0;

  // The process below which all of the window's processes lie; 0 for a chat.
  virtual pid_t RootPid() const = 0;

  // Throws ErrInvalidOffset when `from` lies beyond the output.
  virtual std::unique_ptr<ChunkStream> Attach(const Context& ctx, uint64_t from) = 0;
  virtual ScreenSnapshot Snapshot(const Context& ctx) = 0;

  virtual void Write(const Context& ctx, std::string_view input) = 0;
  // Input that its client numbered. A window that outlives the daemon applies each number once itself, since the
  // numbers that the daemon remembers die with it.
  virtual void WriteNumbered(const Context& ctx, std::string_view input, const std::string& /*client*/,
                             uint64_t /*seq*/) {
    Write(ctx, input);
  }
  virtual void Resize(const Context& ctx, uint16_t cols, uint16_t rows) = 0;
  virtual void Kill(int signal) = 0;

  // Who asked for the window's end, for the log. The first one counts.
  void NoteKill(std::string by);
  std::string KilledBy() const { return killed_by_.Copy(); }

  // Lets go of a window that lives in a process of its own and leaves it running. False for one that cannot outlive us.
  virtual bool Close() { return false; }

  // Once an ended window is no longer listed: what it kept for those who read its end goes.
  virtual void Forget() {}

 protected:
  explicit Sess(WindowInfo info) : info_(std::move(info)) {}

  Latch done_;

 private:
  const WindowInfo info_;
  Guarded<std::string> killed_by_;
};

using SessPtr = std::shared_ptr<Sess>;
using Windows = std::vector<SessPtr>;

// SIGTERM to all, three seconds in common, then SIGKILL to all that are left. Throws when one outlives that too.
void Terminate(const Context& ctx, const Windows& windows, const std::string& by);

}  // namespace orvane::session
