#include "runs/runner.h"

#include "agents/headless.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "runs/launch.h"
#include "runs/process_ref.h"
#include "runs/report.h"
#include "runs/supervisor.h"
#include "session/data_dir.h"

namespace orvane::runs {
namespace {

constexpr std::string_view kRunIdPattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$";
constexpr Duration kStartGrace = 15s;             // for a supervisor to write its pid
constexpr Duration kKillDelay = kStopGrace + 2s;  // the supervisor gets to kill its program first
constexpr Duration kFirstSweepDelay = 60s;
constexpr Duration kCleanupKillWait = 2s, kCleanupPoll = 10ms;  // for a stopped run's supervisor to go once killed

bool isRunId(std::string_view id) { return IsIdentifier(id) && IsAsciiAlnum(id[0]); }

Error refusal(Code code, const Sentinel& sentinel, std::string_view detail) {
  return Error(sentinel, fmt::format("{}: {}", sentinel.text, detail)).WithCode(code);
}

Error invalid(std::string_view detail) { return refusal(Code::kInvalidArgument, ErrInvalid, detail); }

std::string nameOf(api::AutomationMode mode) {
  return FirstNonEmpty({api::AutomationMode_Name(mode), std::to_string(mode)});
}
std::string nameOf(api::StepKind kind) { return FirstNonEmpty({api::StepKind_Name(kind), std::to_string(kind)}); }

bool changesCode(const api::RunSpec& spec) { return spec.mode() == api::AUTOMATION_MODE_CHANGES_CODE; }

void checkAgent(const api::RunSpec& spec) {
  const std::string agent = BaseName(spec.agent());
  if (!agents::Headless(agent)) throw invalid(fmt::format("agent {} does not support headless runs", Quote(agent)));
}

void checkMode(const api::RunSpec& spec) {
  if (!changesCode(spec) && spec.mode() != api::AUTOMATION_MODE_READ_ONLY) throw invalid("mode " + nameOf(spec.mode()));
  if (changesCode(spec) && spec.branch().empty()) throw invalid("branch is required for CHANGES_CODE");
}

void checkStep(const api::RunSpec& spec) {
  if (!isRunId(spec.root_run_id()) || spec.root_run_id() == spec.run_id()) throw invalid("root_run_id");
  if (!spec.worktree().empty() && !IsWorktreeName(spec.worktree())) throw invalid("worktree " + Quote(spec.worktree()));
  checkMode(spec);
  if (spec.kind() == api::STEP_KIND_AGENT) {
    checkAgent(spec);
  } else if (spec.kind() == api::STEP_KIND_SHELL) {
    if (IsBlank(spec.command())) throw invalid("command is required");
  } else if (spec.kind() == api::STEP_KIND_MERGE) {
    if (!changesCode(spec)) throw invalid("merge needs CHANGES_CODE");
  } else {
    throw invalid("step kind " + nameOf(spec.kind()));
  }
}

// What a daemon killed during a start left once it had written the record, and before a supervisor took the run or a
// merge began: nothing of that start has run, so it is unknown, as a start cut off before its record is, and the next
// start of that id carries it on.
bool untaken(const RunDir& dir) {
  return Exists(dir.start_note()) && !Exists(dir.supervisor_pid()) && !dir.Exit() && !dir.Cancelled();
}

void logStart(const RunMeta& meta) {
  if (meta.is_step()) {
    log::Info("runs: шаг запущен", "step", meta.run_id, "run", meta.owner, "kind", nameOf(meta.kind), "cwd", meta.cwd);
  } else {
    log::Info("runs: прогон запущен", "run", meta.run_id, "agent", meta.agent, "mode", nameOf(meta.mode), "full",
              meta.full, "cwd", meta.cwd);
  }
}

void recordFailure(const RunDir& dir, const RunMeta& meta, const Error& reason) {
  log::Warn("runs: прогон не запущен", "run", meta.run_id, "reason", reason);
  Try([&] { dir.WriteMeta(meta); });
  Try([&] { dir.WriteExit({.error = reason.message()}); });
}

void killWhatIsLeft(const RunDir& dir) {
  if (dir.Exit() || !dir.Cancelled()) return;
  if (const auto agent = ProcessRef::Read(dir.agent_pid()); agent.Signalable()) ::kill(-agent.pid, SIGKILL);
  if (const auto supervisor = ProcessRef::Read(dir.supervisor_pid()); supervisor.Alive())
    ::kill(supervisor.pid, SIGKILL);
}

// A run has its id as its window identity, so its tools may have left files where a window's would be.
void removeWindowDir(const Path& data_dir, const std::string& run_id) {
  if (!Exists(session::SessionDir(data_dir, run_id) / "meta.json") &&
      !Exists(session::ScrollbackPath(data_dir, run_id))) {
    session::RemoveSessionDir(data_dir, run_id);
  }
}

}  // namespace

Runner::Runner(const Path& data_dir, RunnerOptions options)
    : data_dir_(AbsolutePath(data_dir)),
      runs_dir_(data_dir_ / "runs"),
      options_(std::move(options)),
      worktrees_(runs_dir_) {}

RunDir Runner::dirOf(const std::string& run_id) const {
  if (!isRunId(run_id)) throw invalid("run_id");
  // Whoever put a link there would have the run's files written to, read from and removed in a folder of their choice.
  FailingAs(Code::kFailedPrecondition, [&] { RefuseLinksBelow(data_dir_, runs_dir_ / run_id); });
  return RunDir(runs_dir_ / run_id);
}

bool Runner::running(const RunDir& dir, const RunMeta& meta) const {
  if (meta.run_root || dir.Exit()) return false;
  const ProcessRef supervisor = ProcessRef::Read(dir.supervisor_pid());
  return supervisor.pid > 0 ? supervisor.Alive() : options_.clock->Now() - FromUnixMs(meta.started_at_ms) < kStartGrace;
}

// Called under the run's lock. A folder without its record, or whose start no supervisor took, is what a daemon
// killed during a start left: the program is started only once the record is written, and then only by a supervisor
// that has taken the run, so nothing of that start has run, and the start goes on in that folder, with whatever
// worktree it had made. Where a supervisor of it may still be coming, it is left the time to: should it come later
// still, the two take the run in turn, and one goes.
void Runner::createExclusively(const RunDir& dir) const {
  MakeDirsBelow(data_dir_, DirName(dir.path()));
  if (TEMP_FAILURE_RETRY(::mkdir(dir.path().c_str(), kPrivateDir)) == 0) return;
  if (errno != EEXIST) ThrowErrno("mkdir {}", dir.path());
  MakeDirsBelow(data_dir_, dir.path());  // one that is there is a folder of ours, not a link to another
  if (Exists(dir.meta_file())) {
    const std::optional<RunMeta> meta = dir.Meta();
    if (!meta || !untaken(dir) || running(dir, *meta)) {
      throw refusal(Code::kAlreadyExists, ErrExists, BaseName(dir.path()));
    }
  }
  log::Info("runs: прерванный старт начат заново", "run", BaseName(dir.path()));
}

// A run whose supervisor has not taken it in its time to start is taken in its stead, by a pid file that names no
// process, so that a supervisor which comes later still goes, and the run stays ended as it is answered for. False
// when a supervisor took it first, or a start took the folder up again meanwhile.
bool Runner::keepOutLateSupervisor(const RunDir& dir, const RunMeta& meta) {
  if (meta.run_root || meta.kind == api::STEP_KIND_MERGE || Exists(dir.supervisor_pid()) || dir.Exit()) return true;
  const Permit lock = run_locks_.Lock({}, meta.run_id);
  const std::optional<RunMeta> now = dir.Meta();
  if (!now || untaken(dir) || running(dir, *now)) return false;
  bool kept_out = true;
  log::TryOrWarn([&] { kept_out = ProcessRef{}.Claim(dir.supervisor_pid()); },
                 "runs: прогон без супервизора не закрыт от опоздавшего", "run", meta.run_id);
  return kept_out;
}

api::RunStatus Runner::Start(const api::RunSpec& spec) {
  RunMeta meta = admit(spec);
  const RunDir dir = dirOf(meta.run_id);
  Permit lock = run_locks_.Lock({}, meta.run_id);
  createExclusively(dir);
  tasks_.Go("sweep runs", [this, id = meta.run_id](const Context& ctx) { sweep(ctx, id); });

  const auto failure = Try([&] { carryOut(spec, dir, meta); });
  if (failure) recordFailure(dir, meta, *failure);
  lock.reset();
  if (failure || meta.kind == api::STEP_KIND_MERGE) return Status(meta.run_id);

  logStart(meta);
  api::RunStatus status;
  status.set_state(api::RUN_STATE_RUNNING);
  status.set_cwd(RepairUtf8(meta.cwd.native()));
  status.set_log_path(RepairUtf8(dir.out_log().native()));
  return status;
}

// Checks the request, and begins its record.
RunMeta Runner::admit(const api::RunSpec& spec) const {
  if (!isRunId(spec.run_id())) throw invalid(fmt::format("run_id must match {}", kRunIdPattern));
  RunMeta meta{.run_id = spec.run_id(),
               .workspace_id = spec.workspace_id(),
               .agent = spec.agent().empty() ? "" : BaseName(spec.agent()),
               .mode = spec.mode(),
               .full = options_.full_always || spec.full_access(),
               .started_at_ms = options_.clock->NowMs(),
               .owner = spec.root_run_id(),
               .model = spec.model()};
  if (meta.is_step()) {
    checkStep(spec);
    meta.kind = spec.kind();
    meta.branch = spec.branch();
    meta.commit = changesCode(spec);
    meta.step_path = spec.step_path();
    if (meta.kind == api::STEP_KIND_SHELL) meta.agent = "sh";
  } else {
    checkAgent(spec);
    checkMode(spec);
  }
  const std::optional<Path> root = options_.workspace_root(spec.workspace_id());
  if (!root) throw refusal(Code::kNotFound, ErrNotFound, "workspace " + spec.workspace_id());
  meta.root = meta.cwd = *root;
  return meta;
}

void Runner::carryOut(const api::RunSpec& spec, const RunDir& dir, RunMeta& meta) {
  if (changesCode(spec)) worktrees_.Prepare(spec, meta);
  std::optional<session::HeadlessProc> process;
  if (meta.kind != api::STEP_KIND_MERGE) process = ProcessFor(spec, dir, meta, options_);
  meta.started_at_ms = options_.clock->NowMs();  // a slow checkout must not use up the supervisor's time to start
  // The record's flush brings the note's name to stable storage with its own.
  Wrapping("write the start note", [&] { WriteFile(dir.start_note(), ""); });
  Wrapping("write run.json", [&] { dir.WriteMeta(meta); });
  // The run's folder reaches stable storage with its name only now: a kill in between would leave a folder without
  // its record for longer, which a restart takes for a run that was lost.
  Wrapping("sync runs", [&] { SyncDir(DirName(dir.path())); });
  if (!process) {
    // A merge may have begun once the note is gone, which no cut may bring back.
    Wrapping("remove the start note", [&] {
      Remove(dir.start_note());
      SyncDir(dir.path());
    });
    return merge(spec, dir, meta);
  }
  Wrapping("runner did not start", [&] { SpawnSupervisor(options_.executable, dir, meta.cwd, *process); });
  // Its removal needs no flush: a folder that a cut leaves with it either has its pid or has run nothing.
  Try([&] { Remove(dir.start_note()); });
}

void Runner::merge(const api::RunSpec& spec, const RunDir& dir, const RunMeta& meta) {
  std::string report;
  const auto error = Try([&] { worktrees_.Merge(spec, meta, report); });
  WriteFileAtomic(dir.out_log(), report);
  dir.WriteExit({.exit_code = error ? 1 : 0, .error = error ? error->message() : ""});
}

api::RunStatus Runner::Status(const std::string& run_id, size_t tail_bytes) {
  const RunDir dir = dirOf(run_id);
  const std::optional<RunMeta> meta = dir.Meta();
  if (!meta || untaken(dir)) throw refusal(Code::kNotFound, ErrNotFound, run_id);
  // In this order: a supervisor that is seen to be gone has written its record by then, if it ever will.
  const bool alive = running(dir, *meta);
  if (!alive && !keepOutLateSupervisor(dir, *meta)) return Status(run_id, tail_bytes);
  api::RunStatus status = ReadStatus(dir, *meta, alive, dir.Exit());

  FinalInfo final_info;
  // What a stopped program leaves is committed once it has gone.
  if (status.state() != api::RUN_STATE_RUNNING && (!alive || dir.Exit())) {
    const Permit lock = run_locks_.Lock({}, run_id);
    final_info = worktrees_.Finalize(dir, *meta, status.state() == api::RUN_STATE_SUCCEEDED);
  }
  ApplyFinal(final_info, status);
  status.set_commits_ahead(worktrees_.CommitsAhead(*meta));

  const Activity activity = meta->runs_agent() ? activity_.Observe(dir, *meta, options_.clock->NowMs()) : Activity();
  status.set_tool_calls(activity.calls);
  if (!activity.recent.empty()) status.set_activity(activity.recent.back().label);
  if (const size_t size = std::min(tail_bytes, kLogTailCapBytes)) {
    status.set_log_tail(activity.recent.empty() ? dir.LogTail(size) : activity.Log(dir, meta->started_at_ms, size));
  }
  return status;
}

void Runner::Stop(const std::string& run_id) {
  const RunDir dir = dirOf(run_id);
  const Permit lock = run_locks_.Lock({}, run_id);
  const std::optional<RunMeta> meta = dir.Meta();
  if (!meta || !running(dir, *meta)) return;
  dir.MarkCancelled(options_.clock->NowMs());
  if (const auto supervisor = ProcessRef::Read(dir.supervisor_pid()); supervisor.Alive())
    ::kill(supervisor.pid, SIGTERM);
  tasks_.Go("stop run", [this, dir](const Context& ctx) {
    if (options_.clock->Sleep(ctx, kKillDelay)) killWhatIsLeft(dir);
  });
}

// What was asked to stop has nothing left to finish: its cleanup waits for it to end within the stop's grace, which
// the stop's own kill closes, and ends what is left then. False for a run that was not stopped, or whose supervisor
// stays.
bool Runner::endStopped(const RunDir& dir, const RunMeta& meta) const {
  if (!dir.Cancelled()) return false;
  const auto gone = [&] { return !running(dir, meta); };
  if (PollUntil(Timeout(kKillDelay), kCleanupPoll, gone)) return true;
  killWhatIsLeft(dir);
  return PollUntil(Timeout(kCleanupKillWait), kCleanupPoll, gone);
}

void Runner::Cleanup(const std::string& run_id) {
  const RunDir dir = dirOf(run_id);
  const Permit lock = run_locks_.Lock({}, run_id);
  if (const std::optional<RunMeta> meta = dir.Meta()) {
    if (running(dir, *meta) && !endStopped(dir, *meta)) throw refusal(Code::kFailedPrecondition, ErrRunning, run_id);
    if (!meta->is_step()) cleanupSteps(run_id);
    worktrees_.Remove(dir, *meta);
    removeWindowDir(data_dir_, run_id);
  } else if (Exists(dir.meta_file())) {
    log::Warn("runs: run.json не прочитан, каталог убирается без worktree", "run", run_id, "err",
              Try([&] { json::Decode<RunMeta>(ReadFile(dir.meta_file())); }).value_or(Error("")));
  } else {
    cleanupSteps(run_id);  // a workflow that only reads has no record of its own
  }
  activity_.Forget(run_id);
  RemoveAll(dir.path());
}

void Runner::cleanupSteps(const std::string& root_id) {
  for (const DirEntry& entry : TryListDir(runs_dir_)) {
    const std::optional<RunMeta> meta = RunDir(entry.path).Meta();
    if (!meta || meta->owner != root_id || entry.name == root_id) continue;
    if (const auto error = Try([&] { Cleanup(entry.name); }); error && !error->Is(ErrRunning)) {
      log::Warn("runs: шаг не убран", "step", entry.name, "err", *error);
    }
  }
}

void Runner::SweepEvery(Duration period) {
  tasks_.Go("sweep runs", [this, period](const Context& ctx) {
    for (Duration pause = kFirstSweepDelay; options_.clock->Sleep(ctx, pause); pause = period) sweep(ctx, "");
  });
}

void Runner::sweep(const Context& ctx, std::string_view spared_id) {
  const Permit only_sweep = sweeping_.TryAcquire();
  if (!only_sweep) return;
  const Time cutoff = options_.clock->Now() - kRetainFor;
  for (const DirEntry& entry : TryListDir(runs_dir_)) {
    if (ctx.Done() || !entry.is_dir || entry.name == spared_id || !isRunId(entry.name)) continue;
    const std::optional<RunMeta> meta = RunDir(entry.path).Meta();
    if ((meta ? FromUnixMs(meta->started_at_ms) : Stat(entry.path).value_or(FileInfo()).modified) > cutoff) continue;
    if (const auto error = Try([&] { Cleanup(entry.name); }); !error) {
      log::Info("runs: старый прогон убран", "run", entry.name);
    } else if (!error->Is(ErrRunning)) {
      log::Warn("runs: старый прогон не убран", "run", entry.name, "err", *error);
    }
  }
}

}  // namespace orvane::runs
