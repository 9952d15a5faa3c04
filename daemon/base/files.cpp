/*
 * Wraps system calls on files and folders so that failures become Errors naming the path, or empty
 * results in the lookups and the Try functions. Writers that must not leave a half-written file
 * work alike: a random temporary beside the target is written, synced, then renamed or linked into
 * place, after which SyncDir makes the new name last. Temporaries that a crash leaves behind are
 * recognised by name and age in RemoveStaleTemporaries. The functions ending in Below walk a path
 * element by element and refuse links under the root.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"

namespace orvane {
namespace {

FileInfo infoOf(const struct stat& s) {
  const Time modified = FromUnixSeconds(s.st_mtim.tv_sec) + Duration(s.st_mtim.tv_nsec);
  return {static_cast<uint64_t>(s.st_size), modified, s.st_mode, s.st_dev, s.st_ino, s.st_uid};
}

// The system would stop at a NUL and act on another path.
const char* systemPath(const Path& path) {
  if (path.native().find('\0') != std::string::npos) throw Error::System(EINVAL, Quote(path.native()));
  return path.c_str();
}

// temporaryBeside and isTemporaryName must agree on this form: 8 random bytes make 16 hexadecimal
// digits. Changing one alone would leave the files of crashed saves unswept.
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr size_t kTemporarySuffixLength = 16;

Path temporaryBeside(const Path& path) {
  // In the same folder as the target, since rename and link do not work across file systems.
  return path.parent_path() / (std::string(kTemporaryPrefix) + Hex(RandomBytes(8)));
}

bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  const std::string_view suffix = name.substr(kTemporaryPrefix.size());
  return suffix.size() == kTemporarySuffixLength &&
         std::ranges::all_of(suffix, [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace

File File::Open(const Path& path, int flags, mode_t mode) {
  Fd fd(TEMP_FAILURE_RETRY(::open(systemPath(path), flags | O_CLOEXEC | O_NOCTTY, mode)));
  if (!fd) ThrowErrno("open {}", path);
  return {std::move(fd), path};
}

File File::OpenForAppend(const Path& path) {
  // Tries without O_CREAT first, to learn whether the file is new: a new name needs its folder
  // synced, an existing one does not.
  Fd fd(TEMP_FAILURE_RETRY(::open(systemPath(path), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY)));
  if (fd) return {std::move(fd), path};
  if (errno != ENOENT) ThrowErrno("open {}", path);
  File file = Open(path, O_WRONLY | O_CREAT | O_APPEND);
  SyncDir(DirName(path));
  return file;
}

std::optional<File> File::OpenRegular(const Path& path, Links links) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // turns it away. O_NOFOLLOW covers the last element of the path, not the folders before it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  Fd fd(TEMP_FAILURE_RETRY(::open(systemPath(path), flags)));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd) ThrowErrno("open {}", path);
  File file(std::move(fd), path);
  const FileInfo info = file.Info();
  if (info.is_dir()) throw Error::System(EISDIR, "read " + path.native());
  if (!info.is_regular()) throw Error("read {}: not a regular file", path);
  return file;
}

size_t File::Read(const Context& ctx, std::span<char> buffer) {
  // The context is checked once, before the call; it does not interrupt a read that blocks.
  ctx.Check();
  const ssize_t count = TEMP_FAILURE_RETRY(::read(fd(), buffer.data(), buffer.size()));
  if (count < 0) ThrowErrno("read {}", path_);
  return count;
}

void File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = TEMP_FAILURE_RETRY(::write(fd(), bytes.data(), bytes.size()));
    if (count < 0) ThrowErrno("write {}", path_);
    bytes.remove_prefix(count);
  }
}

// pread leaves the file position alone, so this can be mixed with Read. The result is shorter than
// `count` when the file ends first: 10 bytes asked at offset 6 of an 8-byte file give 2.
std::string File::ReadAt(uint64_t offset, size_t count) const {
  std::string bytes(count, '\0');
  size_t size = 0;
  while (size < count) {
    const ssize_t got = TEMP_FAILURE_RETRY(::pread(fd(), bytes.data() + size, count - size, offset + size));
    if (got < 0) ThrowErrno("read {}", path_);
    if (got == 0) break;
    size += got;
  }
  bytes.resize(size);
  return bytes;
}

void File::Seek(uint64_t offset) {
  if (::lseek(fd(), offset, SEEK_SET) < 0) ThrowErrno("seek {}", path_);
}

void File::Truncate(uint64_t size) {
  if (::ftruncate(fd(), size) < 0) ThrowErrno("truncate {}", path_);
}

void File::Sync() {
  if (::fsync(fd()) < 0) ThrowErrno("sync {}", path_);
}

FileInfo File::Info() const {
  struct stat s;
  if (::fstat(fd(), &s) < 0) ThrowErrno("stat {}", path_);
  return infoOf(s);
}

// The lock belongs to the open file, not to the process: it ends when the last descriptor for this
// open is closed, and a second open of the same path competes with it even within one process.
bool File::TryLock() {
  if (::flock(fd(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) ThrowErrno("flock {}", path_);
  return false;
}

std::optional<FileInfo> Stat(const Path& path) {
  struct stat s;
  if (::stat(path.c_str(), &s) < 0) return std::nullopt;
  return infoOf(s);
}

std::optional<FileInfo> Lstat(const Path& path) {
  struct stat s;
  if (::lstat(path.c_str(), &s) < 0) return std::nullopt;
  return infoOf(s);
}

std::optional<Time> BirthTime(const Path& path) {
  struct statx s;
  // statx can succeed without a birth time where the file system keeps none, so the mask has to be
  // checked as well.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &s) < 0 || !(s.stx_mask & STATX_BTIME)) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(s.stx_btime.tv_sec) +
                                                         std::chrono::nanoseconds(s.stx_btime.tv_nsec)));
}

bool Exists(const Path& path) { return Stat(path).has_value(); }

bool IsDir(const Path& path) { return Stat(path).value_or(FileInfo{}).is_dir(); }

std::string ReadFile(const Path& path, size_t max_bytes, Links links) {
  auto bytes = ReadFileIfExists(path, max_bytes, links);
  if (!bytes) throw Error::System(ENOENT, "open " + path.native());
  return std::move(*bytes);
}

std::optional<std::string> ReadFileIfExists(const Path& path, size_t max_bytes, Links links) {
  auto file = File::OpenRegular(path, links);
  if (!file) return std::nullopt;
  std::string bytes = ReadAll({}, *file, max_bytes);
  // A result of max_bytes may be the whole file or its beginning; one more byte tells which. With
  // a limit of 4, a file of 4 bytes passes and one of 5 throws.
  if (char more; file->Read({}, {&more, 1}) > 0 && bytes.size() == max_bytes) {
    throw Error(ErrTooLarge, fmt::format("read {}: larger than {} bytes", path, max_bytes));
  }
  return bytes;
}

std::optional<std::string> TryReadFile(const Path& path, size_t max_bytes, Links links) {
  try {
    return ReadFileIfExists(path, max_bytes, links);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void WriteFile(const Path& path, std::string_view bytes, mode_t mode) {
  File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode).Write(bytes);
}

namespace {

// The old version stays as "<path>.prev": a second link to its inode, or a copy flushed as the new version is where the
// file system has no hard links. An empty one is left out: it would only replace a better copy. Failing to keep it
// never fails the save, since the new version is what the caller asked for; it is logged once a process.
void keepPrevious(const Path& path) {
  const auto info = Lstat(path);
  if (!info || !info->is_regular() || info->size == 0) return;
  const Path temporary = temporaryBeside(path);
  // Stays armed even after the rename: when the temporary and the .prev file are already links to
  // one inode, as after a save cut short before its final rename, rename does nothing and leaves
  // both names.
  const Cleanup discard = [&] { ::unlink(temporary.c_str()); };
  const auto error = Try([&] {
    if (TEMP_FAILURE_RETRY(::link(systemPath(path), temporary.c_str())) < 0) {
      File copy = File::Open(temporary, O_WRONLY | O_CREAT | O_EXCL, info->mode & 07777);
      copy.Write(ReadFile(path, SIZE_MAX, Links::kRefuse));
      copy.Sync();
    }
    Rename(temporary, PreviousPath(path));
  });
  static std::atomic<bool> logged = false;
  if (error && !logged.exchange(true)) {
    log::Warn("previous version of a state file not kept; the save goes on without it", "path", path, "err", *error);
  }
}

}  // namespace

void WriteFileAtomic(const Path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  if (options.make_dirs) MakeDirs(DirName(path));
  File file = File::Open(temporaryBeside(path), O_WRONLY | O_CREAT | O_EXCL, options.mode);
  Cleanup discard = [&] { ::unlink(file.path().c_str()); };
  file.Write(bytes);
  // Syncs before the rename, or a power cut could leave the new name on a file whose bytes never
  // reached the disk. The previous version is kept while `path` still names it, and the folder is
  // synced last so that the rename itself lasts.
  file.Sync();
  file.Close();
  if (options.keep_previous) keepPrevious(path);
  Rename(file.path(), path);
  discard.Dismiss();
  SyncDir(DirName(path));
}

namespace {

// The folders below `folder` that the rest of `pattern` names, entered through no link.
void expandFolders(const Path& folder, std::string_view pattern, std::vector<Path>& found) {
  if (pattern.empty()) return found.push_back(folder);
  const auto [first, rest, deeper] = Cut(pattern, "/");
  for (const DirEntry& entry : TryListDir(folder)) {
    if (entry.is_dir && MatchGlob(first, entry.name)) expandFolders(entry.path, deeper ? rest : "", found);
  }
}

// A file's previous version is kept through a second link, which has the old bytes' time until it is renamed.
bool isStaleTemporary(const Path& path, Time before) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0 || S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  const auto time = [](const timespec& at) {
    return Time{} + std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  };
  return time(info.st_mtim) < before && (info.st_nlink == 1 || time(info.st_ctim) < before);
}

}  // namespace

size_t RemoveStaleTemporaries(const Path& root, std::span<const std::string_view> folders, Time before) {
  std::vector<Path> swept;
  for (const std::string_view pattern : folders) expandFolders(root, pattern, swept);
  // Not std::ranges: a path is a range of paths, which Clang's checks of the range concepts cannot settle.
  std::sort(swept.begin(), swept.end());
  // Two patterns may name the same folder; unique drops equal neighbours, hence the sort.
  swept.erase(std::unique(swept.begin(), swept.end()), swept.end());
  size_t removed = 0;
  for (const Path& folder : swept) {
    for (const DirEntry& entry : TryListDir(folder)) {
      removed +=
          isTemporaryName(entry.name) && isStaleTemporary(entry.path, before) && ::unlink(entry.path.c_str()) == 0;
    }
  }
  return removed;
}

Path PreviousPath(const Path& path) { return path.native() + ".prev"; }

void WriteFileIfAbsent(const Path& path, std::string_view bytes) {
  if (Lstat(path)) return;
  const Path temporary = temporaryBeside(path);
  // Not dismissed: after a link the temporary is still a second name for the file, and after a
  // rename the unlink finds nothing.
  const Cleanup discard = [&] { ::unlink(temporary.c_str()); };
  File whole = File::Open(temporary, O_WRONLY | O_CREAT | O_EXCL);
  whole.Write(bytes);
  whole.Sync();
  // Both link and RENAME_NOREPLACE fail with EEXIST when another writer came first, which counts
  // as success here: its file stays. errno is read after each call, so the rename is tried when
  // the link failed for another reason.
  if (TEMP_FAILURE_RETRY(::link(temporary.c_str(), systemPath(path))) < 0 && errno != EEXIST &&
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) < 0 && errno != EEXIST) {
    // A file system with neither hard links nor a rename that keeps what it would replace: written in place, which a
    // power cut may leave short.
    const auto error = Try([&] {
      File file = File::Open(path, O_WRONLY | O_CREAT | O_EXCL);
      file.Write(bytes);
      file.Sync();
    });
    if (error && error->errnum() != EEXIST) throw *error;
  }
  SyncDir(DirName(path));
}

void SyncDir(const Path& dir) {
  const Fd fd(TEMP_FAILURE_RETRY(::open(systemPath(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!fd) ThrowErrno("open {}", dir);
  // Some file systems cannot sync a folder, and need not.
  if (::fsync(fd.get()) < 0 && errno != EINVAL && errno != EROFS) ThrowErrno("sync {}", dir);
}

void MakeDirs(const Path& path, mode_t mode) {
  if (IsDir(path)) return;
  // Parents come first. The recursion ends at an existing folder, at "/" or at a relative name
  // without a parent.
  if (path.has_relative_path() && path.has_parent_path()) MakeDirs(path.parent_path(), mode);
  if (::mkdir(systemPath(path), mode) == 0) {
    SyncDir(DirName(path));
    return;
  }
  // Saved before IsDir, whose stat may overwrite errno. If another process made the folder
  // meanwhile, IsDir holds and nothing is thrown; if a file stands there, EEXIST is reported as
  // ENOTDIR.
  const int errnum = errno == EEXIST ? ENOTDIR : errno;
  if (!IsDir(path)) throw Error::System(errnum, "mkdir " + path.native());
}

namespace {

// Calls `visit` with each path from the first element below `root` down to `path`, and with its type (0 when it is
// missing), until `visit` returns false. Throws ErrPlantedLink at a link.
void walkBelow(const Path& root, const Path& path, const std::function<bool(const Path&, mode_t)>& visit) {
  if (!IsWithin(root, path)) throw Error::System(EINVAL, fmt::format("{} is not below {}", path, root));
  Path element = root;
  // The root itself is not examined, so it may be a link. A `path` equal to the root yields a lone
  // ".", which is skipped.
  for (const Path& name : path.lexically_relative(root)) {
    if (name == ".") continue;
    element /= name;
    struct stat info {};
    mode_t type = 0;
    if (::lstat(systemPath(element), &info) == 0) {
      type = info.st_mode & S_IFMT;
    } else if (errno != ENOENT) {
      ThrowErrno("lstat {}", element);
    }
    if (S_ISLNK(type)) throw Error(ErrPlantedLink).Wrap("{}", element);
    if (!visit(element, type)) return;
  }
}

}  // namespace

void MakeDirsBelow(const Path& root, const Path& path, mode_t mode) {
  MakeDirs(root, mode);
  walkBelow(root, path, [&](const Path& element, mode_t type) {
    // A missing element is made. If mkdir says EEXIST, someone made it since the lstat, and the
    // last branch looks again with Lstat, so that a link put there is refused as well as a file.
    if (type == 0 && ::mkdir(systemPath(element), mode) == 0) {
      SyncDir(DirName(element));
    } else if (type == 0 && errno != EEXIST) {
      ThrowErrno("mkdir {}", element);
    } else if (type == 0 ? !Lstat(element).value_or(FileInfo{}).is_dir() : !S_ISDIR(type)) {
      throw Error::System(ENOTDIR, "mkdir " + element.native());
    }
    return true;
  });
}

void RefuseLinksBelow(const Path& root, const Path& path) {
  // Stops at the first missing element, as nothing can exist below it.
  walkBelow(root, path, [](const Path&, mode_t type) { return type != 0; });
}

Path MakeTempDir(std::string_view prefix, const Path& parent) {
  std::string name = fmt::format("{}/{}XXXXXX", FirstNonEmpty({parent.native(), GetEnv("TMPDIR"), "/tmp"}), prefix);
  if (!::mkdtemp(name.data())) ThrowErrno("mkdir {}", name);
  return name;
}

void Rename(const Path& from, const Path& to) {
  if (::rename(systemPath(from), systemPath(to)) < 0) ThrowErrno("rename {} {}", from, to);
}

void RenameDurably(const Path& from, const Path& to) {
  Rename(from, to);
  // The target's folder goes first, so that the new name is synced before the old one's removal.
  SyncDir(DirName(to));
  if (DirName(from) != DirName(to)) SyncDir(DirName(from));
}

bool Remove(const Path& path) {
  if (::remove(systemPath(path)) == 0) return true;
  if (errno != ENOENT) ThrowErrno("remove {}", path);
  return false;
}

void RemoveAll(const Path& path) {
  // Lstat, so a link to a folder is removed itself and what it points to stays. Contents go first,
  // since a folder must be empty to be removed.
  if (Lstat(path).value_or(FileInfo{}).is_dir()) {
    for (const DirEntry& entry : ListDir(path)) RemoveAll(entry.path);
  }
  Remove(path);
}

bool TryRemoveAll(const Path& path) {
  return !Try([&] { RemoveAll(path); });
}

void Symlink(const Path& target, const Path& link) {
  // symlink fails where a name exists, so the link is made aside and renamed over the old one; a
  // reader finds either the old link or the new.
  const Path temporary = temporaryBeside(link);
  if (::symlink(systemPath(target), systemPath(temporary)) < 0) ThrowErrno("symlink {} {}", target, link);
  Cleanup discard = [&] { ::unlink(temporary.c_str()); };
  Rename(temporary, link);
  discard.Dismiss();
  SyncDir(DirName(link));
}

std::optional<Path> ReadLink(const Path& link) {
  std::error_code error;
  Path target = std::filesystem::read_symlink(link, error);
  return error ? std::nullopt : std::optional(std::move(target));
}

std::optional<Path> RealPath(const Path& path) {
  std::error_code error;
  Path real = std::filesystem::canonical(path, error);
  return error ? std::nullopt : std::optional(std::move(real));
}

std::vector<DirEntry> ListDir(const Path& directory) {
  DIR* const stream = ::opendir(systemPath(directory));
  if (!stream && errno == ENOENT) return {};
  if (!stream) ThrowErrno("open {}", directory);
  const Cleanup close = [&] { ::closedir(stream); };

  std::vector<DirEntry> entries;
  while (const dirent* entry = ::readdir(stream)) {
    if (IsOneOf(entry->d_name, {".", ".."})) continue;
    Path path = directory / entry->d_name;
    // Some file systems do not report types here, so those entries cost an lstat. Either way a
    // link counts as neither folder nor regular file.
    const mode_t mode = entry->d_type == DT_UNKNOWN ? Lstat(path).value_or(FileInfo{}).mode : DTTOIF(entry->d_type);
    entries.push_back({entry->d_name, std::move(path), S_ISDIR(mode), S_ISREG(mode)});
  }
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

std::vector<DirEntry> TryListDir(const Path& directory) {
  try {
    return ListDir(directory);
  } catch (const Error&) {
    return {};
  }
}

std::vector<Path> Glob(const Path& directory, std::string_view pattern) {
  const auto [first, rest, deeper] = Cut(pattern, "/");
  std::vector<Path> matches;
  // No check for folders: listing a plain file fails, which TryListDir turns into no matches.
  // Links to folders are followed, unlike in expandFolders.
  for (DirEntry& entry : TryListDir(directory)) {
    if (!MatchGlob(first, entry.name)) continue;
    if (deeper) {
      std::ranges::move(Glob(entry.path, rest), std::back_inserter(matches));
    } else {
      matches.push_back(std::move(entry.path));
    }
  }
  return matches;
}

}  // namespace orvane
