/*
 * Finds a branch's commit by reading git's files directly: first the branch's own ref file, then
 * packed-refs. RefHead works out the directories and the ref name, and packedRef keeps the parsed
 * packed heads of each repository until the file's details change.
 */
#include "automations/triggers/branch_heads.h"

#include "base/collections.h"
#include "base/text.h"

namespace orvane::automations {
namespace {

constexpr size_t kMaxPointerBytes = 64 * KiB;  // of the one-line files
constexpr size_t kMaxPackedLineBytes = 1 * MiB;
constexpr std::string_view kHeads = "refs/heads/";

// `own` has the HEAD of this worktree, `common` the branches that all worktrees share. In a plain
// repository they are the same directory.
struct GitDirs {
  Path own, common;
};

Path relativeTo(const Path& directory, std::string_view text) { return CleanPath(directory / Trim(text)); }

GitDirs gitDirs(const Path& repository) {
  Path own = repository / ".git";
  if (!IsDir(own)) {
    const std::string content = ReadFile(own, kMaxPointerBytes);
    if (!Trim(content).starts_with("gitdir:")) throw Error("{}: not a gitdir file", own);
    own = relativeTo(repository, Cut(content, ":").after);
  }
  // A linked worktree's `commondir` is read relative to its own directory: "../.." in
  // .git/worktrees/side leads to .git. Without that file, `own` serves as both.
  const auto common = TryReadFile(own / "commondir", kMaxPointerBytes);
  return {own, common ? relativeTo(own, *common) : own};
}

std::map<std::string, std::string> readPackedHeads(File& file) {
  std::map<std::string, std::string> heads;
  BufferedReader lines(file);
  while (const auto line = lines.ReadLine({}, kMaxPackedLineBytes)) {
    const auto [id, name, _] = Cut(line->text, " ");
    // Passes over the header line, tags, remote branches and the "^" lines that follow annotated
    // tags.
    if (name.starts_with(kHeads) && IsCommitId(id)) heads[std::string(name)] = id;
  }
  return heads;
}

}  // namespace

bool IsCommitId(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && text.find_first_not_of("0123456789abcdef") == text.npos;
}

std::string BranchHeads::RefHead(const Path& repository, std::string branch) {
  const GitDirs dirs = gitDirs(repository);
  if (branch.empty()) {
    constexpr std::string_view kOnBranch = "ref: refs/heads/";
    const std::string head = Trimmed(ReadFile(dirs.own / "HEAD", kMaxPointerBytes));
    if (!head.starts_with(kOnBranch)) throw Error("HEAD is detached");
    branch = head.substr(kOnBranch.size());
  }
  const std::string ref = std::string(kHeads) + branch;
  std::string id = Trimmed(TryReadFile(dirs.common / ref, kMaxPointerBytes).value_or(""));
  // The loose file wins, because git leaves the old packed line in place when a branch moves on. A
  // missing or unusable loose file falls through to the packed one.
  if (!IsCommitId(id)) id = packedRef(dirs.common, ref);
  if (id.empty()) throw Error("branch {} not found", Quote(branch));
  return id;
}

std::string BranchHeads::packedRef(const Path& common_dir, const std::string& ref) {
  const Path path = common_dir / "packed-refs";
  // Taken before the file is read. If the file is replaced in between, the new content is kept
  // under the old details, so the next call sees a difference and reads again; the other way
  // round, stale heads could stick.
  const auto info = Stat(path);
  auto cache = packed_.Lock();
  if (!info) {
    cache->erase(path);
    return "";
  }
  PackedRefs& packed = (*cache)[path];
  if (packed.file != *info) {
    auto file = File::OpenRegular(path);
    if (!file) return "";
    packed = {*info, readPackedHeads(*file)};
  }
  return ValueOr(packed.heads, ref);
}

}  // namespace orvane::automations
