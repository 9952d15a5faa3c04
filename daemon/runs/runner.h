// The run executor: carries out single-agent runs and workflow steps on this node, each under a supervisor that
// outlives the daemon. All it knows of a run is in the run's directory, and nothing calls back: the hub polls Status.
// One for each node; thread-safe.
#pragma once

#include "base/io.h"
#include "base/tasks.h"
#include "runs/activity.h"
#include "runs/worktrees.h"
#include "session/window_env.h"

namespace orvane::runs {

// These come with their API codes.
inline constexpr Sentinel ErrInvalid{"invalid run spec"};
inline constexpr Sentinel ErrNotFound{"run not found"};
inline constexpr Sentinel ErrExists{"run already exists"};
inline constexpr Sentinel ErrRunning{"run is still running"};

inline constexpr size_t kLogTailCapBytes = 64 * KiB;
inline constexpr Duration kRetainFor = 7 * 24h;

struct RunnerOptions {
  // A Space's folder; nothing for an unknown Space.
  std::function<std::optional<Path>(const std::string& workspace_id)> workspace_root;
  // How to run `argv` with the run's id as its window identity. Throws when the program cannot be found.
  std::function<session::HeadlessProc(const std::string& run_id, const Strings& argv)> headless_proc;

  bool full_always = false;  // every run has full access, whatever it asks for
  Path executable = ExecutablePath();
  Clock* clock = &Clock::Real();
};

class Runner {
 public:
  Runner(const Path& data_dir, RunnerOptions options);

  // Throws ErrInvalid, ErrNotFound (the Space) or ErrExists. Whatever fails later is answered as a FAILED status. A
  // merge step has ended when this returns.
  api::RunStatus Start(const api::RunSpec& spec);

  // The first call after a code-changing run has ended commits what it left behind. Throws ErrNotFound.
  api::RunStatus Status(const std::string& run_id, size_t tail_bytes = 0);

  // Returns at once; what ignores the request is killed seconds later. Does nothing unless the run is running. The
  // run is CANCELLED once its program has gone.
  void Stop(const std::string& run_id);

  // Removes the run with its steps and worktrees. What was stopped and still runs is waited for, within the stop's
  // grace, and then killed. Throws ErrRunning.
  void Cleanup(const std::string& run_id);

  // Cleans up old runs after a minute, and then after each period. Every start does so too.
  void SweepEvery(Duration period);

 private:
  RunDir dirOf(const std::string& run_id) const;
  bool running(const RunDir& dir, const RunMeta& meta) const;
  bool endStopped(const RunDir& dir, const RunMeta& meta) const;
  void createExclusively(const RunDir& dir) const;
  bool keepOutLateSupervisor(const RunDir& dir, const RunMeta& meta);

  RunMeta admit(const api::RunSpec& spec) const;
  void carryOut(const api::RunSpec& spec, const RunDir& dir, RunMeta& meta);
  void merge(const api::RunSpec& spec, const RunDir& dir, const RunMeta& meta);

  void cleanupSteps(const std::string& root_id);
  void sweep(const Context& ctx, std::string_view spared_id);

  const Path data_dir_, runs_dir_;
  const RunnerOptions options_;
  Worktrees worktrees_;
  ActivityTracker activity_;
  KeyedMutex run_locks_;  // keeps a run's start, finalisation and removal apart
  Semaphore sweeping_;
  TaskGroup tasks_;
};

}  // namespace orvane::runs
