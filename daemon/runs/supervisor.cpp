#include "runs/supervisor.h"

#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "base/flags.h"
#include "base/lazy_sync.h"
#include "base/log.h"
#include "base/process.h"
#include "base/tasks.h"
#include "runs/process_ref.h"
#include "runs/run_dir.h"

namespace orvane::runs {
namespace {

constexpr Duration kLeftoverGrace = 2s, kLeftoverProbeInterval = 50ms;
constexpr Duration kSleepGapThreshold = 10s;

// The C library's description, beginning in lower case unless it begins with an abbreviation.
std::string describeSignal(int signal) {
  const char* known = ::sigdescr_np(signal);
  if (!known) return fmt::format("signal {}", signal);
  std::string text = known;
  if (std::islower(text[1])) text[0] = std::tolower(text[0]);
  return text;
}

void forwardSignals(const Context& ctx, SignalWatcher& signals, const Process& program) {
  if (!signals.Wait(ctx)) return;
  const Context grace = ctx.WithTimeout(kStopGrace);
  do {
    program.SignalGroup(SIGTERM);
  } while (signals.Wait(grace));
  if (!ctx.Done()) program.SignalGroup(SIGKILL);
}

void endLeftovers(const Process& program) {
  program.SignalGroup(SIGTERM);
  const auto gone = [&] { return ::kill(-program.pid(), 0) < 0; };
  if (!PollUntil(Timeout(kLeftoverGrace), kLeftoverProbeInterval, gone)) program.SignalGroup(SIGKILL);
}

// What the program writes to its logs is on the disk within a second, as appended logs are.
void syncLogs(const Context& ctx, std::initializer_list<const File*> logs) {
  while (ctx.Sleep(kAppendSyncLag / 2)) {
    for (const File* log : logs) ::fdatasync(log->fd());
  }
}

ExitRecord awaitEnd(const Process& program, SignalWatcher& signals, const File& out, const File& err) {
  const Time wall_start = Now();
  const Instant start = MonotonicNow();
  TaskGroup alongside;
  alongside.Go("forward signals", [&](const Context& ctx) { forwardSignals(ctx, signals, program); });
  alongside.Go("sync logs", [&](const Context& ctx) { syncLogs(ctx, {&out, &err}); });
  const ExitStatus status = program.Wait();
  const Duration slept = (Now() - wall_start) - (MonotonicNow() - start);
  alongside.Stop();
  endLeftovers(program);
  return {.exit_code = status.code,
          .signal = status.signal ? describeSignal(status.signal) : "",
          .sleep_ms = slept > kSleepGapThreshold ? Milliseconds(slept) : 0};
}

void supervise(const RunDir& dir, const Strings& argv, SignalWatcher& signals) {
  // The run is this supervisor's once its pid file names it, and its program starts only after that: when a start that
  // a kill cut off is made again, a supervisor of the first that comes late finds the file naming the other, and goes.
  if (!ProcessRef::Of(::getpid()).Claim(dir.supervisor_pid())) {
    return log::Warn("run-supervise: у прогона уже есть супервизор, этот уходит", "dir", dir.path());
  }
  if (dir.Cancelled()) return dir.WriteExit({.signal = "cancelled before start"});

  File out, err;
  if (const auto error = Try([&] {
        out = Wrapping("open out.log", [&] { return File::OpenForAppend(dir.out_log()); });
        err = Wrapping("open run.log", [&] { return File::OpenForAppend(dir.run_log()); });
      })) {
    dir.WriteExit({.error = error->message()});
    throw *error;
  }

  std::optional<Process> program;
  const Command command{
      .argv = argv, .out = Stdio::To(out.fd()), .err = Stdio::To(err.fd()), .group = Command::Group::kOwnGroup};
  if (const auto error = Try([&] { program.emplace(Process::Start(command)); })) {
    Try([&] { err.Write(fmt::format("run-supervise: agent did not start: {}\n", *error)); });
    return dir.WriteExit({.error = "agent did not start: " + error->message()});
  }
  Try([&] { ProcessRef::Of(program->pid()).Write(dir.agent_pid()); });
  const ExitRecord exit = awaitEnd(*program, signals, out, err);
  // The record of the end never reaches the disk ahead of the output it ends.
  Try([&] {
    out.Sync();
    err.Sync();
  });
  dir.WriteExit(exit);
}

}  // namespace

int SuperviseMain(std::span<const std::string> words) {
  std::string dir;
  FlagSet flags(kSuperviseCommand);
  flags.Add("dir", dir, "каталог прогона <dataDir>/runs/<id> (обязателен)");
  const Strings argv = flags.ParseOrExit(words);
  if (dir.empty() || argv.empty()) {
    fmt::print(stderr, "run-supervise: --dir and argv after -- are required\n");
    return 2;
  }
  SignalWatcher signals({SIGTERM, SIGINT, SIGHUP});
  const auto error = Try([&] { supervise(RunDir(dir), argv, signals); });
  if (error) log::Error(kSuperviseCommand, "err", *error);
  return error ? 1 : 0;
}

}  // namespace orvane::runs
