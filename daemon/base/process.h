// Child processes. Every child is started by Process::Start: with no descriptor but its three standard ones, default
// signal handling and the descriptor limit that this process began with.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>

#include "base/env.h"
#include "base/io.h"
#include "base/sync.h"

namespace orvane {

// What a standard stream of a child is connected to.
struct Stdio {
  static constexpr Stdio Null() { return {}; }
  static constexpr Stdio Piped() { return {.piped = true}; }
  static constexpr Stdio To(int fd) { return {.fd = fd}; }  // borrowed; 0, 1 or 2 to inherit

  int fd = -1;
  bool piped = false;
};

struct Command {
  enum class Group {
    kInherit,
    kOwnGroup,
    kOwnSession,
    kOwnTerminal,  // a new session whose controlling terminal is its standard input
  };

  Strings argv;
  Path dir;                // empty: this process's
  std::optional<Env> env;  // nothing: this process's
  Stdio in, out, err;
  bool merge_stderr = false;  // standard error goes where standard output does
  Group group = Group::kInherit;
  Path program;  // empty: argv[0], looked up on this process's PATH
  // Sent SIGTERM once the thread that starts it ends, as it does when this process dies or executes a new image, so
  // that it never outlives the one that was to end it. Only for a child that its starting thread waits for.
  bool dies_with_caller = false;
};

struct ExitStatus {
  int code = -1;  // -1 when a signal ended it
  int signal = 0;

  bool ok() const { return code == 0; }
  std::string ToString() const;  // "exit status 3", "signal: killed"
};

// Owns a child: destroying it kills a child that still runs (with its group, when it leads one) and reaps it. Waiting
// and signalling are thread-safe, and no signal ever reaches a recycled pid.
class Process {
 public:
  // Throws when the program cannot be executed: ErrProgramNotFound, or "fork/exec <path>: ...".
  static Process Start(const Command& command);

  // A child that an earlier image of this process started.
  static Process Adopt(pid_t pid);

  Process(Process&&) noexcept;
  ~Process();

  pid_t pid() const;

  // Nothing when `ctx` ended first.
  std::optional<ExitStatus> Wait(const Context& ctx) const;
  ExitStatus Wait() const { return *Wait(Context()); }
  std::optional<ExitStatus> TryWait() const;

  // Polls readable once the child has ended; -1 on a kernel that cannot tell.
  int exit_fd() const;

  // Once the child has been reaped, lets go of exit_fd(), which is -1 from then on: a handle that is kept long after,
  // as a listed window's is, holds no descriptor. No other thread may be polling it.
  void CloseExitFd();

  // False when the child has been reaped.
  bool Signal(int signal) const;

  // To its whole group, which may outlive it; to the child alone when it leads none.
  void SignalGroup(int signal) const;

  // SIGTERM to the group; SIGKILL to what is left once the child has ended or `grace` has passed.
  ExitStatus Terminate(Duration grace) const;

  // Lets the child outlive this object. It is reaped in the background.
  void Detach();

  Stream in, out, err;  // our ends of the piped streams

 private:
  struct Child;
  Process(pid_t pid, bool leads_group);

  std::unique_ptr<Child> child_;
};

struct RunOptions {
  std::optional<std::string> input;     // for its standard input
  size_t max_output_bytes = 256 * MiB;  // of each stream; the rest is read and dropped
};

struct RunResult {
  ExitStatus status;
  std::string out, err;
  bool interrupted = false;  // the context ended, and the child was killed
  bool truncated = false;

  bool ok() const { return status.ok() && !interrupted; }
};

// Runs a command to its end, in a group of its own unless it asks for a session, and collects its output. When `ctx`
// ends the group is killed. A grandchild that keeps the pipes open is not waited for. Throws only when it cannot start.
RunResult RunCommand(const Context& ctx, Command command, const RunOptions& options = {});

// Whether that process exists and is not a zombie.
bool ProcessAlive(pid_t pid);

// The fields of /proc/<pid>/stat, each at its number in proc(5): 2 is the name, 3 the state, 4 the parent.
std::optional<Strings> ProcessStat(pid_t pid);

// The process and all that descend from it, itself first; empty when it has gone.
std::vector<pid_t> ProcessTree(pid_t pid);

// Where the process's open descriptors lead, of one that this process may look into.
std::vector<Path> OpenFiles(pid_t pid);

// Reaps a child of this process in the background; does nothing for any other pid.
void ReapWhenDone(pid_t pid);

// First thing in main: ignores SIGPIPE and raises the descriptor limit. Children inherit neither.
void PrepareProcess();

// Replaces this process's image. Only descriptors without close-on-exec survive. Throws when the exec fails.
[[noreturn]] void Exec(const Path& program, const Strings& argv, const Env& env);

// While it lives, these signals are queued instead of acting. One at a time in a process.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::vector<int> signals);
  ~SignalWatcher();

  // The next signal; nothing when `ctx` ended first.
  std::optional<int> Wait(const Context& ctx);

 private:
  std::vector<int> signals_;
};

}  // namespace orvane
