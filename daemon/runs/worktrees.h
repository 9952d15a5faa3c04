// The git side of runs that change code: their worktrees, safety commits and merges. Owned by the Runner; thread-safe.
//
// A single run owns runs/<id>/wt. The steps of a workflow share those of their root run: runs/<root>/wt on the root
// branch, and runs/<root>/wt-<name> on "<root branch>--<name>" for what runs side by side.
#pragma once

#include "base/sync.h"
#include "runs/git.h"
#include "runs/run_dir.h"

namespace orvane::runs {

bool IsWorktreeName(std::string_view name);

class Worktrees {
 public:
  explicit Worktrees(Path runs_dir) : runs_dir_(std::move(runs_dir)) {}

  // Makes or finds the worktree in which the run works, and notes it in `meta`. Throws the reason why it cannot start.
  void Prepare(const api::RunSpec& spec, RunMeta& meta);

  // A whole merge step. `report` gains a line for each branch merged; throws at the first that cannot be.
  void Merge(const api::RunSpec& spec, const RunMeta& meta, std::string& report);

  // Commits what a finished run left behind, if it succeeded. Only the first call does anything; the caller keeps
  // calls for one run apart.
  FinalInfo Finalize(const RunDir& dir, const RunMeta& meta, bool succeeded);

  // On the run's branch; for a step, on its root run's.
  uint32_t CommitsAhead(const RunMeta& meta) const;

  // Every worktree in the run's directory, and its branch unless that holds work. Failures are logged.
  void Remove(const RunDir& dir, const RunMeta& meta);

 private:
  void addMain(RunMeta& owner);
  void add(const Path& root, const Path& path, const std::string& branch, const std::string& base,
           const std::string& lock_reason) const;
  void clearCutShort(const Path& root, const Path& path, const std::string& branch, const Path& note) const;
  Path ensureForStep(const api::RunSpec& spec, const RunMeta& meta);
  void forkForStep(const api::RunSpec& spec, const RunMeta& meta, const Path& worktree);
  std::optional<Path> worktreeOf(const RunMeta& step, std::string_view branch) const;
  Path spaceDirIn(const Path& worktree, const Path& root) const;
  std::vector<Worktree> nested(const RunDir& dir, const RunMeta& meta) const;
  bool commitAll(const Path& worktree, const std::string& message, const std::vector<Path>& excludes = {}) const;
  uint32_t commitsOn(const RunMeta& meta, std::string_view branch) const;
  FinalInfo finalizeRun(const RunDir& dir, const RunMeta& meta, bool succeeded) const;
  FinalInfo finalizeStep(const RunMeta& meta, bool succeeded) const;

  const Path runs_dir_;
  const Git git_{};
  KeyedMutex root_locks_;  // by root run: its record, its worktrees and its merges
};

}  // namespace orvane::runs
