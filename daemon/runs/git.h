// Worktrees, branches, commits and merges, through the git program. Any thread.
// Each call of git has 30 s of its own and never prompts. A failure throws "git <arguments>: <status> (<output>)".
//
// git writes the record of a worktree that it adds file by file, and a git that reads every record meanwhile (any
// `worktree` command, `branch -D`) dies of the one half written: "failed to read .../commondir". So the calls that
// read or write those records take turns, one repository at a time, across all of this process.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/text.h"

namespace orvane::runs {

inline constexpr Sentinel ErrNotRepo{"not a git repository"};
inline constexpr Sentinel ErrBranchExists{"branch exists"};
inline constexpr Sentinel ErrConflict{"merge conflict"};

struct Worktree {
  Path path;
  std::string head;
  std::string branch;  // empty when detached
  bool locked = false;
};

// With its links resolved as far as it exists.
Path Canon(const Path& path);

inline std::string BranchRef(std::string_view branch) { return fmt::format("refs/heads/{}", branch); }

class Git {
 public:
  bool IsRepo(const Path& dir) const;
  std::string Head(const Path& dir) const;
  std::string Commit(const Path& dir, const std::string& revision) const;  // what `revision` names
  std::string Prefix(const Path& dir) const;  // of `dir` below the top of its work tree: "a/b", or ""
  bool BranchExists(const Path& root, const std::string& branch) const;
  std::string MergeBase(const Path& root, const std::string& a, const std::string& b) const;
  Strings ChangedFiles(const Path& root, const std::string& from, const std::string& to) const;

  // The commits of `revision` that `base` lacks; 0 when either is empty.
  uint32_t CommitsAhead(const Path& root, const std::string& base, const std::string& revision) const;

  // How many paths have uncommitted changes.
  size_t Dirty(const Path& dir) const;

  // A locked worktree on a new branch that starts at `base` (empty: HEAD). Throws ErrNotRepo or ErrBranchExists.
  void Add(const Path& root, const Path& path, const std::string& branch, const std::string& base,
           const std::string& lock_reason) const;

  std::vector<Worktree> List(const Path& root) const;

  // Those inside `dir` other than `except`, the deepest first.
  std::vector<Worktree> Nested(const Path& root, const Path& dir, const Path& except) const;

  // With whatever it holds, also when git no longer knows it.
  void Remove(const Path& root, const Path& path) const;

  // Deletes the branch if the HEAD of `root`, or of the worktree `into`, has all its commits. Returns whether it did.
  bool DeleteEmptyBranch(const Path& root, const std::string& branch) const {
    return DeleteMergedBranch(root, root, branch);
  }
  bool DeleteMergedBranch(const Path& root, const Path& into, const std::string& branch) const;
  void DeleteBranch(const Path& root, const std::string& branch) const;

  // Skips hooks. False when there was nothing to commit.
  bool CommitAll(const Path& dir, const std::string& message, const std::vector<Path>& excludes = {}) const;

  // Does nothing for a missing branch. A failed merge is undone; a conflict throws ErrConflict, naming the files.
  void Merge(const Path& dir, const std::string& branch, const std::string& message) const;
  void AbortMerge(const Path& dir) const;

 private:
  std::string rawOutput(const Path& dir, const Strings& arguments) const;
  std::string run(const Path& dir, const Strings& arguments) const { return Trimmed(rawOutput(dir, arguments)); }
  std::optional<std::string> tryRun(const Path& dir, const Strings& arguments) const;
  Strings diffNames(const Path& dir, const std::string& selection) const;
  std::optional<Path> commonDir(const Path& root) const;
  std::optional<Path> adminDir(const Path& common, const Path& path) const;
  [[nodiscard]] Permit holdWorktrees(const Path& root) const;
};

}  // namespace orvane::runs
