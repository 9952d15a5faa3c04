/*
 * Carries out each operation by running git as a child process and reading what it prints. Calls
 * go through rawOutput, which throws when git fails; run trims its result, and tryRun turns a
 * failure into nullopt, for questions where failing means no. Add, List, Remove and DeleteBranch
 * first take the turn of their repository and hold it while git works on the worktree records.
 * Paths are compared after Canon, since git and the callers may spell the same folder differently.
 */
#include "runs/git.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/process.h"
#include "host/login_path.h"

namespace orvane::runs {
namespace {

constexpr Duration kGitTimeout = 30s;

Error about(const Sentinel& sentinel, std::string_view subject) { return Error(sentinel).Wrap("{}", subject); }

// By the common git folder of a repository, which all of its worktrees share.
KeyedMutex& worktreeRecords() {
  // One set of locks for the process, so separate Git objects wait for each other too.
  static KeyedMutex locks;
  return locks;
}

// Outside a repository there are no records to read, and the folder stands for itself.
Permit takeTurn(const Path& root, const std::optional<Path>& common) {
  return worktreeRecords().Lock({}, common.value_or(Canon(root)).native());
}

}  // namespace

// Climbs to the nearest parent that exists, resolves that and puts the missing names back. If
// /tmp/link leads to /data, /tmp/link/new/x becomes /data/new/x though `new` does not exist. The
// root is its own parent, which ends the climb. An empty path stays empty, so that Nested can be
// told to spare nothing.
Path Canon(const Path& path) {
  if (path.empty()) return path;
  const Path absolute = AbsolutePath(path);
  if (const auto real = RealPath(absolute)) return *real;
  return absolute == DirName(absolute) ? absolute : Canon(DirName(absolute)) / BaseName(absolute);
}

// Only standard output is a result: git writes warnings beside it even when it succeeds.
std::string Git::rawOutput(const Path& dir, const Strings& arguments) const {
  Command command{.argv = {"git", "-C", dir}, .env = CurrentEnv(), .program = host::LookPathLogin("git").value_or("")};
  Append(command.argv, arguments);
  // Otherwise git or its credential helper could wait for an answer until the time is up.
  Append(*command.env, {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never"});
  RunResult result;
  const auto start_error = Try([&] { result = RunCommand(Timeout(kGitTimeout), command); });
  if (result.ok()) return result.out;
  // Both streams go into the message, as git reports merge conflicts on standard output and most
  // other failures on standard error.
  throw Error("git {}: {} ({})", Join(arguments, " "), start_error ? start_error->message() : result.status.ToString(),
              Trim(result.out + result.err));
}

// An empty output is still a success: `check-ignore -q` and `diff --quiet` answer by their exit
// status alone, so callers look at whether there is a value. The reason for a failure is lost, and
// a timeout looks the same as a no.
std::optional<std::string> Git::tryRun(const Path& dir, const Strings& arguments) const {
  std::optional<std::string> output;
  Try([&] { output = run(dir, arguments); });
  return output;
}

// With -z, since git otherwise quotes names that are not plain ASCII.
Strings Git::diffNames(const Path& dir, const std::string& selection) const {
  // Taken raw, as trimming would spoil a first name that starts with a space.
  const std::string output = rawOutput(dir, {"diff", "--name-only", "-z", selection});
  Strings names;
  // The length is given because "\0" taken as a C string would be empty.
  Append(names, Split(output, {"\0", 1}));
  // git ends every name with a NUL, so "a\0b\0" splits into "a", "b" and "". With no names the
  // output is a single empty piece, and that goes too.
  names.pop_back();
  return names;
}

bool Git::IsRepo(const Path& dir) const {
  // Inside the .git folder git succeeds but prints "false", so the text is compared and not just
  // the status.
  return !dir.empty() && tryRun(dir, {"rev-parse", "--is-inside-work-tree"}) == "true";
}

std::string Git::Head(const Path& dir) const { return run(dir, {"rev-parse", "--verify", "HEAD"}); }

std::string Git::Commit(const Path& dir, const std::string& revision) const {
  // The suffix follows an annotated tag to its commit, and makes git refuse a name that leads to
  // something else, such as a file.
  return run(dir, {"rev-parse", "--verify", revision + "^{commit}"});
}

std::string Git::Prefix(const Path& dir) const {
  return std::string(TrimRight(rawOutput(dir, {"rev-parse", "--show-prefix"}), "/\n"));
}

bool Git::BranchExists(const Path& root, const std::string& branch) const {
  // The full ref keeps a tag or a commit hash of the same name from passing for a branch.
  return tryRun(root, {"rev-parse", "--verify", "--quiet", BranchRef(branch)}).has_value();
}

std::string Git::MergeBase(const Path& root, const std::string& a, const std::string& b) const {
  return run(root, {"merge-base", a, b});
}

Strings Git::ChangedFiles(const Path& root, const std::string& from, const std::string& to) const {
  // Two dots compare the two ends directly, so what changed only on the side of `from` is listed
  // as well.
  return diffNames(root, from + ".." + to);
}

uint32_t Git::CommitsAhead(const Path& root, const std::string& base, const std::string& revision) const {
  if (base.empty() || revision.empty()) return 0;
  const std::string output = run(root, {"rev-list", "--count", base + ".." + revision});
  if (const auto count = ParseInt<uint32_t>(output)) return *count;
  throw Error("git rev-list: {} is not a count", Quote(output));
}

// git quotes a newline within a name, so lines and entries agree. By default an untracked folder
// is one entry, however many files it holds.
size_t Git::Dirty(const Path& dir) const { return std::ranges::count(rawOutput(dir, {"status", "--porcelain"}), '\n'); }

void Git::Add(const Path& root, const Path& path, const std::string& branch, const std::string& base,
              const std::string& lock_reason) const {
  if (!IsRepo(root)) throw about(ErrNotRepo, root.native());
  if (branch.empty()) throw Error("worktree: empty branch");
  if (!tryRun(root, {"check-ref-format", "--branch", branch}))
    throw Error("worktree: invalid branch name {}", Quote(branch));
  if (BranchExists(root, branch)) throw about(ErrBranchExists, branch);

  // Locked as it is made, which leaves no moment for a `worktree prune` to drop the record in
  // between.
  Strings arguments = {"worktree", "add", "--lock"};
  if (!lock_reason.empty()) Append(arguments, {"--reason", lock_reason});
  Append(arguments, {"-b", branch, path});
  if (!base.empty()) arguments.push_back(base);
  const Permit turn = holdWorktrees(root);
  if (const auto error = Try([&] { run(root, arguments); })) {
    // Another caller may have made the branch after the check above. git also says "already
    // exists" of the target folder, so the branch is looked up again to tell the two apart.
    throw Contains(error->message(), "already exists") && BranchExists(root, branch) ? about(ErrBranchExists, branch)
                                                                                     : *error;
  }
}

std::vector<Worktree> Git::List(const Path& root) const {
  // The turn ends with the lambda; parsing needs no lock.
  const std::string output = [&] {
    const Permit turn = holdWorktrees(root);
    return run(root, {"worktree", "list", "--porcelain"});
  }();
  std::vector<Worktree> worktrees;
  for (const std::string_view line : Split(output, "\n")) {
    // Each worktree is a block that opens with "worktree <path>"; the lines after it, such as
    // "branch refs/heads/a", belong to the last one opened. A detached one has no branch line and
    // keeps the empty name.
    const auto [key, value, has_value] = Cut(TrimSuffix(line, "\r"), " ");
    if (key == "worktree") worktrees.push_back({.path = value});
    if (worktrees.empty()) continue;
    if (key == "HEAD") worktrees.back().head = value;
    if (key == "branch") worktrees.back().branch = TrimPrefix(value, BranchRef(""));
    if (key == "locked") worktrees.back().locked = true;
  }
  return worktrees;
}

std::vector<Worktree> Git::Nested(const Path& root, const Path& dir, const Path& except) const {
  const Path outer = Canon(dir), spared = Canon(except);
  std::vector<Worktree> worktrees = List(root);
  std::erase_if(worktrees, [&](const Worktree& worktree) {
    const Path path = Canon(worktree.path);
    return path == spared || !IsWithin(outer, path);
  });
  // A path inside another is always longer, so ordering by length puts /r/a/sub before /r/a, and a
  // caller can remove them in turn.
  std::ranges::stable_sort(worktrees, std::greater(),
                           [](const Worktree& worktree) { return worktree.path.native().size(); });
  return worktrees;
}

std::optional<Path> Git::commonDir(const Path& root) const {
  const std::string common = tryRun(root, {"rev-parse", "--git-common-dir"}).value_or("");
  // From the top of the main work tree git answers just ".git", hence the join with `root`.
  return common.empty() ? std::nullopt : std::optional(Canon(root / common));
}

// Where the repository keeps its record of the worktree at `path`.
std::optional<Path> Git::adminDir(const Path& common, const Path& path) const {
  for (const DirEntry& entry : TryListDir(common / "worktrees")) {
    const auto link = TryReadFile(entry.path / "gitdir");
    // The `gitdir` file names the .git file of the worktree: "/w/a/.git" stands for /w/a. Canon
    // lets this match even when the folder is gone.
    if (link && Canon(DirName(Trim(*link))) == Canon(path)) return entry.path;
  }
  return std::nullopt;
}

Permit Git::holdWorktrees(const Path& root) const { return takeTurn(root, commonDir(root)); }

void Git::Remove(const Path& root, const Path& path) const {
  const std::optional<Path> common = commonDir(root);
  const Permit turn = takeTurn(root, common);
  // Looked up before anything is deleted, while links in `path` still resolve.
  const std::optional<Path> registration = common ? adminDir(*common, path) : std::nullopt;
  // A single --force does not remove a locked worktree. Failing here is fine, as the worktree may
  // not be locked.
  tryRun(root, {"worktree", "unlock", path});
  const auto refusal = Try([&] { run(root, {"worktree", "remove", "--force", path}); });
  if (!refusal) return;
  Wrapping(refusal->message() + "; remove dir", [&] { RemoveAll(path); });
  // A record left behind would still show in List, and git would count its branch as checked out.
  if (registration) Wrapping(refusal->message() + "; remove registration", [&] { RemoveAll(*registration); });
}

bool Git::DeleteMergedBranch(const Path& root, const Path& into, const std::string& branch) const {
  // A missing branch has to be ruled out first, since rev-list throws on it. HEAD is resolved in
  // `into`, so a count of 0 means that this worktree has everything.
  if (branch.empty() || !BranchExists(root, branch) || CommitsAhead(into, "HEAD", BranchRef(branch)) > 0) return false;
  DeleteBranch(root, branch);
  return true;
}

void Git::DeleteBranch(const Path& root, const std::string& branch) const {
  const Permit turn = holdWorktrees(root);
  // With -d git would apply its own merge test, against the upstream or the HEAD of `root`, and
  // could refuse what DeleteMergedBranch found merged into another worktree.
  run(root, {"branch", "-D", branch});
}

bool Git::CommitAll(const Path& dir, const std::string& message, const std::vector<Path>& excludes) const {
  const Path top = Canon(dir);
  Strings add = {"add", "-A", "--", "."};
  for (const Path& exclude : excludes) {
    const Path path = Canon(exclude);
    // Leaving out the top itself would leave nothing to add, and git rejects a path outside the
    // work tree.
    if (path == top || !IsWithin(top, path)) continue;
    // git fails when it is asked to leave out what it ignores anyway.
    const std::string relative = RelativePath(top, path).value();
    if (!tryRun(dir, {"check-ignore", "-q", "--", relative})) add.push_back(":(exclude)" + relative);
  }
  run(dir, add);
  // Succeeds when nothing is staged; a difference makes git exit with 1, which tryRun reports as
  // no value.
  if (tryRun(dir, {"diff", "--cached", "--quiet"})) return false;
  run(dir, {"commit", "-q", "--no-verify", "-m", message});
  return true;
}

void Git::Merge(const Path& dir, const std::string& branch, const std::string& message) const {
  if (!BranchExists(dir, branch)) return;
  // The -c setting lets git make up an identity where none is configured. --no-ff records a merge
  // commit even when the branch could simply be moved forward.
  Strings arguments = {"-c", "user.useConfigOnly=false", "merge", "--no-ff", "--no-verify", "--no-edit"};
  if (!message.empty()) Append(arguments, {"-m", message});
  arguments.push_back(branch);
  const auto error = Try([&] { run(dir, arguments); });
  if (!error) return;
  Strings conflicted;
  // Has to come before the abort, which clears the unmerged entries that name the files. No names
  // means that the merge failed for another reason, and then git's own error is thrown.
  Try([&] { conflicted = diffNames(dir, "--diff-filter=U"); });
  tryRun(dir, {"merge", "--abort"});
  if (conflicted.empty()) throw *error;
  throw Error(ErrConflict, fmt::format("{}: {}: {}", ErrConflict.text, branch, Join(conflicted, ", ")));
}

void Git::AbortMerge(const Path& dir) const {
  // MERGE_HEAD exists only while a merge is unfinished.
  if (tryRun(dir, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"})) tryRun(dir, {"merge", "--abort"});
}

}  // namespace orvane::runs
