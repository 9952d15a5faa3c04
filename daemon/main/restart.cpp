/*
 * Finds the process that holds the data directory's lock and gets it to let go. If launchd runs
 * that very process, launchd restarts it and a new owner is awaited; otherwise it gets SIGTERM
 * and, if the lock is still held, SIGKILL. Progress is judged by polling the lock's owner, and the
 * outcome is printed as JSON.
 */
#include "main/restart.h"

#include <unistd.h>

#include "base/json.h"
#include "base/process.h"
#include "base/regex.h"
#include "main/commands.h"
#include "session/lock.h"

namespace orvane::main {
namespace {

constexpr Duration kTermWait = 12s, kKillWait = 3s, kLaunchdWait = 15s;
constexpr Duration kLockPoll = 100ms;
constexpr Duration kToolLimit = 30s;
constexpr std::string_view kLaunchdLabel = "app.orvane.daemon";

struct RestartResult {
  bool was_running = false;
  // The process that held the lock at the start, not its successor.
  pid_t pid = 0;
  std::string method = "none";
  bool killed = false;

  void Fields(json::Fields& field) {
    field("was_running", was_running);
    field("pid", pid);
    field("method", method);
    field("killed", killed);
  }
};

// Empty when the program is missing or fails.
std::string outputOf(const Strings& argv) {
  RunResult result;
  Try([&] { result = RunCommand(Timeout(kToolLimit), {.argv = argv}); });
  return result.ok() ? result.out : "";
}

// A failed look at the lock counts as not there yet, so polling goes on until the wait runs out.
bool waitLock(const Path& data_dir, Duration wait, const std::function<bool(std::optional<pid_t> owner)>& wanted) {
  return PollUntil(Timeout(wait), kLockPoll, [&] {
    bool reached = false;
    Try([&] { reached = wanted(session::Lock::Owner(data_dir)); });
    return reached;
  });
}

// Returns the first holder other than this process, or 0 when none is found, which the caller
// turns into an error.
pid_t lockHolderByLsof(const Path& data_dir) {
  const std::string holders = outputOf({"lsof", "-t", session::Lock::FilePath(data_dir)});
  for (const std::string_view word : Words(holders)) {
    if (const auto pid = ParseInt<pid_t>(word); pid && *pid != ::getpid()) return *pid;
  }
  return 0;
}

// False when launchd does not run that process.
bool launchdKickstart(pid_t pid) {
  const std::string target = fmt::format("gui/{}/{}", ::getuid(), kLaunchdLabel);
  const std::string job = outputOf({"launchctl", "print", target});
  // The job's pid must equal the lock holder's. A daemon started by hand can hold the lock while
  // launchd runs another or none, and a kickstart would then leave the holder alone.
  const auto line = Regex(R"((?m)^[ \t]*pid = (\d+)[ \t]*$)").Find(job);
  if (!line || (*line)[1] != std::to_string(pid)) return false;
  const RunResult result =
      RunCommand(Timeout(kToolLimit), {.argv = {"launchctl", "kickstart", "-k", target}, .merge_stderr = true});
  if (!result.ok()) throw Error("launchctl kickstart: {}: {}", result.status.ToString(), Trim(result.out));
  return true;
}

// Whether the lock was let go in time.
bool stopWith(const Path& data_dir, pid_t pid, int signal, Duration wait) {
  // A process that is already gone (ESRCH) is no failure, since the lock still decides. With pid
  // 4120, a free lock ends the wait at once, but a new owner 4188 ends it only when 4120 is dead.
  if (::kill(pid, signal) < 0 && errno != ESRCH) ThrowErrno("{} {}", signal == SIGKILL ? "SIGKILL" : "SIGTERM", pid);
  // Whatever supervises the daemon may have its successor holding the lock before we look.
  return waitLock(data_dir, wait, [&](auto owner) { return !owner || (*owner != pid && !ProcessAlive(pid)); });
}

RestartResult restartDaemon(const Path& data_dir) {
  const auto owner = session::Lock::Owner(data_dir);
  if (!owner) return {};
  const pid_t pid = *owner > 0 ? *owner : lockHolderByLsof(data_dir);
  if (pid <= 0 || pid == ::getpid()) throw Error("daemon.lock is held, but its owner is unknown");

  if (launchdKickstart(pid)) {
    // A free lock is not enough here, unlike after a signal: some other owner must have taken it.
    if (waitLock(data_dir, kLaunchdWait, [&](auto next) { return next && *next != pid; }))
      return {true, pid, "launchd"};
    throw Error("launchd did not bring the daemon back within {}", FormatDuration(kLaunchdWait));
  }
  if (stopWith(data_dir, pid, SIGTERM, kTermWait)) return {true, pid, "signal"};
  if (stopWith(data_dir, pid, SIGKILL, kKillWait)) return {true, pid, "signal", true};
  throw Error("daemon {} still holds daemon.lock after SIGKILL", pid);
}

}  // namespace

int RunRestart(const Strings& args) {
  FlagSet flags("restart");
  DataDirFlag data_dir(flags);
  flags.ParseOrExit(args);
  // The restart runs before anything is printed, so a failure leaves stdout empty. Finding no
  // daemon counts as success, with was_running false.
  const auto error = Try([&] { fmt::print("{}\n", json::Encode(restartDaemon(data_dir.value()))); });
  if (error) fmt::print(stderr, "restart: {}\n", *error);
  return error ? 1 : 0;
}

}  // namespace orvane::main
