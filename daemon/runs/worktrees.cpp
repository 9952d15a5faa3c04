/*
 * Gives runs that change code a git worktree on a branch of their own, then commits, merges and
 * removes what they leave. A single run works in the main worktree of its run directory; the steps
 * of a workflow share their owner's main worktree or use a "wt-<name>" one beside it. Preparing a
 * step, merging and removing hold a lock keyed by the owning run, because they touch the same
 * worktrees and branches. A note file beside a worktree marks its creation as unfinished, so that
 * a later start can clear it and begin again.
 */
#include "runs/worktrees.h"

#include "base/files.h"
#include "base/log.h"
#include "base/regex.h"

namespace orvane::runs {
namespace {

// Both "feat" and "feat--left" belong to the root branch "feat".
std::string rootBranchOf(const RunMeta& step) { return std::string(Cut(step.branch, "--").before); }

std::string lockReason(std::string_view run_id) { return fmt::format("orvane run {}", run_id); }

// Lies beside a worktree while git makes it, and holds the commit that its branch starts at.
Path addingNote(const Path& worktree) { return worktree.native() + ".adding"; }

}  // namespace

// Allows 1 to 64 characters with no slash or dot, so "wt-" plus the name stays a single folder
// inside the run directory.
bool IsWorktreeName(std::string_view name) {
  static const Regex shape("^[a-z0-9][a-z0-9-]{0,63}$");
  return shape.Matches(name);
}

void Worktrees::Prepare(const api::RunSpec& spec, RunMeta& meta) {
  // Set before anything else, because addMain and rootBranchOf read the branch from the meta.
  meta.branch = spec.branch();
  if (!git_.IsRepo(meta.root)) throw Error("{} is not a git repository: CHANGES_CODE needs git", meta.root);
  if (!meta.is_step()) addMain(meta);
  const Path worktree = meta.is_step() ? ensureForStep(spec, meta) : meta.worktree;
  meta.cwd = spaceDirIn(worktree, meta.root);
  // Recorded only when the step works in a subfolder, where cwd no longer gives the top of the
  // worktree.
  if (meta.is_step() && meta.cwd != worktree) meta.work_root = worktree;
}

void Worktrees::addMain(RunMeta& owner) {
  const Path main = RunDir(runs_dir_ / owner.run_id).main_worktree();
  const std::string base = Wrapping("cannot resolve HEAD of the Space", [&] { return git_.Head(owner.root); });
  // A main worktree without a note is complete and is used again. One with a note was cut short,
  // and add clears it first.
  if (!Exists(main) || Exists(addingNote(main))) {
    if (const auto error = Try([&] { add(owner.root, main, owner.branch, base, lockReason(owner.run_id)); })) {
      if (!error->Is(ErrBranchExists)) throw error->Wrap("worktree");
      throw error->WithMessage("branch exists: " + owner.branch);
    }
  }
  // Filled in only once the worktree is there: Remove takes an empty worktree field to mean that
  // this run made no branch.
  owner.base = base;
  owner.worktree = owner.cwd = main;
}

// A kill while git makes a worktree leaves what git had done by then: the branch alone, or a checkout cut short, which
// would be delivered as the deletion of all that it lacks. The note tells such a leftover from a worktree in use.
void Worktrees::add(const Path& root, const Path& path, const std::string& branch, const std::string& base,
                    const std::string& lock_reason) const {
  const Path note = addingNote(path);
  // Must come before the check below, which would otherwise refuse the branch that the interrupted
  // start left behind.
  if (Exists(note)) clearCutShort(root, path, branch, note);
  // The note stands for a branch that this start makes: one that is there before it is somebody else's.
  if (git_.BranchExists(root, branch)) throw Error(ErrBranchExists).Wrap("{}", branch);
  // Pins the base to one commit: a branch given as base may move, while clearCutShort later counts
  // from exactly what the note holds.
  const std::string commit = git_.Commit(root, base);
  WriteFileAtomic(note, commit);
  // git tidies up after a failure of its own, and the branch that it refused may be somebody else's.
  const auto error = Try([&] { git_.Add(root, path, branch, commit, lock_reason); });
  // Goes on failure too. If it stayed, the next start would take a branch that it did not make for
  // its own leftover.
  RemoveAll(note);
  // Makes the removal last through a crash; a note that came back would have a worktree in use
  // cleared away as unfinished.
  SyncDir(DirName(note));
  if (error) throw *error;
}

// The branch goes only if it holds nothing beyond the commit that it was made at: anything more is somebody's work.
void Worktrees::clearCutShort(const Path& root, const Path& path, const std::string& branch, const Path& note) const {
  log::Info("runs: недоделанный worktree убирается", "path", path, "branch", branch);
  // Goes before the branch, since git refuses to delete a branch that a worktree has checked out.
  git_.Remove(root, path);
  const std::string base = Trimmed(ReadFile(note));
  if (git_.BranchExists(root, branch)) {
    // A branch still at the noted commit is 0 ahead and is deleted. With even one commit more this
    // throws and keeps the note, so a later start stops here again.
    if (git_.CommitsAhead(root, base, BranchRef(branch)) > 0) {
      throw Error("branch {} of a start that was cut short has commits of its own; it is left as it is", branch);
    }
    git_.DeleteBranch(root, branch);
  }
  // Last, so that a kill during the clearing leaves the note and the next start repeats it.
  RemoveAll(note);
}

Path Worktrees::ensureForStep(const api::RunSpec& spec, const RunMeta& meta) {
  // Parallel steps of one workflow arrive here together; the lock lets one of them create the
  // shared root while the others wait.
  const Permit lock = root_locks_.Lock({}, meta.owner);
  const RunDir root_dir(runs_dir_ / meta.owner);
  if (!root_dir.Meta()) {
    MakeDirsBelow(DirName(runs_dir_), root_dir.path());
    RunMeta root{.run_id = meta.owner,
                 .workspace_id = meta.workspace_id,
                 .mode = meta.mode,
                 .root = meta.root,
                 .branch = rootBranchOf(meta),
                 .started_at_ms = meta.started_at_ms,
                 .run_root = true};
    // The meta is written only after this succeeds. A kill between the two leaves a finished
    // worktree without a meta, and the next step finds and reuses it.
    addMain(root);
    root_dir.WriteMeta(root);
  }
  // Drops a merge that an earlier step left half done, so that this step does not start among its
  // conflicts.
  git_.AbortMerge(root_dir.main_worktree());
  if (spec.worktree().empty()) return root_dir.main_worktree();
  const Path worktree = root_dir.path() / ("wt-" + spec.worktree());
  // An existing worktree without a note is used again; a missing or half-made one goes through
  // add.
  Exists(worktree) && !Exists(addingNote(worktree)) ? git_.AbortMerge(worktree) : forkForStep(spec, meta, worktree);
  return worktree;
}

void Worktrees::forkForStep(const api::RunSpec& spec, const RunMeta& meta, const Path& worktree) {
  // A base branch that is not in the repository is passed over in favour of the workflow's root
  // branch.
  const bool has_base = !spec.base_branch().empty() && git_.BranchExists(meta.root, spec.base_branch());
  const std::string source = has_base ? spec.base_branch() : rootBranchOf(meta);
  // A new branch starts from a commit, so uncommitted changes in the source worktree have to be
  // committed first to reach it. If that fails, the fork goes ahead from the last commit without
  // them.
  if (const auto source_worktree = worktreeOf(meta, source)) {
    if (const auto error = Try([&] { commitAll(*source_worktree, "orvane: changes before parallel branches"); })) {
      log::Warn("runs: коммит перед развилкой не лёг", "run", meta.owner, "err", *error);
    }
  }
  Wrapping("worktree " + spec.worktree(),
           [&] { add(meta.root, worktree, meta.branch, BranchRef(source), lockReason(meta.owner)); });
}

// What is found here gets committed in and removed, so a branch's name must not be able to lead anywhere else.
std::optional<Path> Worktrees::worktreeOf(const RunMeta& step, std::string_view branch) const {
  const RunDir root_dir(runs_dir_ / step.owner);
  // For a step on "feat--a", the branch "feat" leads to the main worktree and "feat--b" to "wt-b".
  // A remainder such as "../x" fails the name check and gives nothing.
  const std::string name(TrimPrefix(branch, rootBranchOf(step) + "--"));
  const bool is_main = branch == rootBranchOf(step);
  const Path path = is_main ? root_dir.main_worktree() : root_dir.path() / ("wt-" + name);
  return (is_main || IsWorktreeName(name)) && Exists(path) ? std::optional(path) : std::nullopt;
}

// A Space that is a folder of its repository is the same folder of the worktree.
Path Worktrees::spaceDirIn(const Path& worktree, const Path& root) const {
  std::string prefix;
  // With a Space at "app" inside its repository, the result is the "app" folder of the worktree.
  // If the prefix cannot be read, the top of the worktree serves instead.
  if (Try([&] { prefix = git_.Prefix(root); }) || prefix.empty()) return worktree;
  const auto error = Try([&] { MakeDirs(worktree / prefix, 0755); });
  if (error) log::Warn("runs: подкаталог Space в worktree не создан", "path", worktree / prefix, "err", *error);
  return error ? worktree : worktree / prefix;
}

// Without its ".git", git would look further up and commit to whatever repository the data directory lies in.
bool Worktrees::commitAll(const Path& worktree, const std::string& message, const std::vector<Path>& excludes) const {
  if (!Exists(worktree / ".git")) throw Error(ErrNotRepo).Wrap("{}", worktree);
  return git_.CommitAll(worktree, message, excludes);
}

void Worktrees::Merge(const api::RunSpec& spec, const RunMeta& meta, std::string& report) {
  const Permit lock = root_locks_.Lock({}, meta.owner);
  const Path& target = meta.step_worktree();
  if (const auto error = Try([&] { commitAll(target, "orvane: changes before merging parallel branches"); })) {
    // Without a repository there is nothing to merge into, so this ends the step; after other
    // failures the merge is still tried.
    if (error->Is(ErrNotRepo)) throw *error;
    log::Warn("runs: коммит перед слиянием не лёг", "run", meta.owner, "err", *error);
  }
  for (const std::string& branch : spec.merge_branches()) {
    // May be empty, in which case the branch is merged as it stands, with nothing to commit or
    // remove.
    const std::optional<Path> worktree = worktreeOf(meta, branch);
    if (const auto error =
            Try([&] { worktree&& commitAll(*worktree, "orvane: changes of parallel branch " + branch); })) {
      log::Warn("runs: коммит ветки parallel не лёг", "branch", branch, "err", *error);
      // Going on would merge the branch without these changes and then remove the worktree that
      // holds them.
      throw *error;
    }
    git_.Merge(target, branch, "orvane: merge parallel branch " + branch);
    // Appended after each merge, so when a later branch throws, the caller's report still lists
    // those already merged.
    report += fmt::format("merged {} into {}\n", branch, BaseName(target));
    if (worktree && *worktree != target) {
      // From here on failures are only logged, as the branch's work is already in the target. The
      // worktree goes first, because it keeps its branch from being deleted.
      if (const auto error = Try([&] { git_.Remove(meta.root, *worktree); })) {
        log::Warn("runs: worktree слитой ветки не убран", "path", *worktree, "err", *error);
      }
    }
    if (const auto error = Try([&] { git_.DeleteMergedBranch(meta.root, target, branch); })) {
      log::Warn("runs: слитая ветка не убрана", "branch", branch, "err", *error);
    }
  }
}

FinalInfo Worktrees::Finalize(const RunDir& dir, const RunMeta& meta, bool succeeded) {
  if (meta.worktree.empty() && (!meta.commit || meta.kind == api::STEP_KIND_MERGE)) return {};
  // A repeated call returns the stored result and makes no second commit. If the write below
  // failed, nothing is stored and the next call does the work again.
  if (auto earlier = dir.Final()) return *earlier;
  const FinalInfo info = meta.is_step() ? finalizeStep(meta, succeeded) : finalizeRun(dir, meta, succeeded);
  if (const auto error = Try([&] { dir.WriteFinal(info); })) {
    log::Warn("runs: final.json не записан", "run", meta.run_id, "err", *error);
  }
  return info;
}

FinalInfo Worktrees::finalizeRun(const RunDir& dir, const RunMeta& meta, bool succeeded) const {
  FinalInfo info;
  std::vector<Path> agents_own;
  for (const Worktree& worktree : nested(dir, meta)) {
    // Collected to be left out of the commit below, which would otherwise take in the agent's own
    // worktrees. Their commits are noted even when the run failed.
    agents_own.push_back(worktree.path);
    if (const uint32_t count = commitsOn(meta, worktree.branch)) {
      info.notes.push_back(fmt::format("agent committed to its own worktree: {} ({} commits)", worktree.branch, count));
    }
  }
  if (!succeeded || !IsDir(meta.worktree)) return info;
  const std::string message =
      fmt::format("{}: uncommitted changes left by the automation run {}", meta.agent, meta.run_id);
  if (const auto error = Try([&] { info.leftover_commit = commitAll(meta.worktree, message, agents_own); })) {
    log::Warn("runs: страховочный коммит не лёг", "run", meta.run_id, "err", *error);
    // Kept in the result and not thrown, so Finalize still records an outcome.
    info.error = error->message();
  }
  return info;
}

FinalInfo Worktrees::finalizeStep(const RunMeta& meta, bool succeeded) const {
  FinalInfo info;
  if (!succeeded || !IsDir(meta.step_worktree())) return info;
  const std::string message =
      fmt::format("{}: changes left by step {}", meta.agent, FirstNonEmpty({meta.step_path, meta.run_id}));
  if (const auto error = Try([&] { info.leftover_commit = commitAll(meta.step_worktree(), message); })) {
    log::Warn("runs: страховочный коммит шага не лёг", "step", meta.run_id, "err", *error);
    info.error = error->message();
  }
  return info;
}

uint32_t Worktrees::commitsOn(const RunMeta& meta, std::string_view branch) const {
  uint32_t count = 0;
  // An error leaves the count at 0, so 0 can also mean that the commits could not be counted.
  if (!branch.empty()) Try([&] { count = git_.CommitsAhead(meta.root, meta.base, BranchRef(branch)); });
  return count;
}

uint32_t Worktrees::CommitsAhead(const RunMeta& meta) const {
  // For a step, the count is that of the owner's root branch against the owner's base, not of the
  // step's own branch; an owner without a meta gives 0.
  const std::optional<RunMeta> owner = meta.is_step() ? RunDir(runs_dir_ / meta.owner).Meta() : meta;
  return owner ? commitsOn(*owner, owner->branch) : 0;
}

std::vector<Worktree> Worktrees::nested(const RunDir& dir, const RunMeta& meta) const {
  std::vector<Worktree> worktrees;
  if (const auto error = Try([&] { worktrees = git_.Nested(meta.root, dir.path(), meta.worktree); })) {
    log::Warn("runs: список worktree не прочитан", "run", meta.run_id, "err", *error);
  }
  return worktrees;
}

void Worktrees::Remove(const RunDir& dir, const RunMeta& meta) {
  if (!git_.IsRepo(meta.root)) return;
  // The run's id is the same key that its steps lock as their owner, so removal waits for a step
  // being prepared or merged.
  const Permit lock = root_locks_.Lock({}, meta.run_id);
  for (const Worktree& worktree : nested(dir, meta)) {
    if (const auto error = Try([&] { git_.Remove(meta.root, worktree.path); })) {
      log::Warn("runs: вложенный worktree агента не убран", "run", meta.run_id, "path", worktree.path, "err", *error);
    }
  }
  // A run that never got its worktree made no branch either: one of that name is somebody else's.
  if (meta.worktree.empty()) return;
  if (const auto error = Try([&] { git_.Remove(meta.root, meta.worktree); })) {
    log::Warn("runs: worktree прогона не убран", "run", meta.run_id, "err", *error);
  }
  // Comes after the worktree, which would still have the branch checked out.
  if (const auto error = Try([&] { git_.DeleteEmptyBranch(meta.root, meta.branch); })) {
    log::Debug("runs: пустая ветка прогона не убрана", "run", meta.run_id, "branch", meta.branch, "err", *error);
  }
}

}  // namespace orvane::runs
