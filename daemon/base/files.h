// Regular files and directories. Failures are Error::System, naming the operation and the path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path.h"

namespace orvane {

inline constexpr mode_t kPrivateFile = 0600, kPrivateDir = 0700;

struct FileInfo {
  uint64_t size = 0;
  Time modified;
  mode_t mode = 0;
  uint64_t device = 0, inode = 0;
  uid_t owner = 0;

  bool is_regular() const { return S_ISREG(mode); }
  bool is_dir() const { return S_ISDIR(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
  bool is_executable() const { return is_regular() && (mode & 0111); }
  bool SameFile(const FileInfo& other) const { return device == other.device && inode == other.inode; }
  bool operator==(const FileInfo&) const = default;
};

// Whether a symbolic link as the last element of a path is followed.
enum class Links { kFollow, kRefuse };

// An open file. The const operations may be called from any thread.
class File : public Reader, public Writer {
 public:
  File() = default;
  File(Fd fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // With open(2)'s flags; always close-on-exec.
  static File Open(const Path& path, int flags, mode_t mode = kPrivateFile);
  // Creates the file when there is none, and then brings its name in the folder to stable storage: an appended log
  // whose entry a power cut took would be lost whole, however often its bytes were flushed.
  static File OpenForAppend(const Path& path);

  // For reading. Nothing when it does not exist; throws for a FIFO, a device or a directory, without ever waiting.
  static std::optional<File> OpenRegular(const Path& path, Links links = Links::kFollow);

  size_t Read(const Context& ctx, std::span<char> buffer) override;
  void Write(const Context&, std::string_view bytes) override { Write(bytes); }
  void Write(std::string_view bytes);

  // Shorter than `count` only at the end of the file.
  std::string ReadAt(uint64_t offset, size_t count) const;

  void Seek(uint64_t offset);
  void Truncate(uint64_t size);
  void Sync();
  FileInfo Info() const;
  uint64_t Size() const { return Info().size; }

  // The exclusive advisory lock, held until the file is closed. False when someone else has it.
  bool TryLock();

  int fd() const { return fd_.get(); }
  const Path& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  void Close() { fd_.Close(); }
  Fd Release() { return std::move(fd_); }

 private:
  Fd fd_;
  Path path_;
};

// Nothing when it cannot be looked at, for whatever reason (errno says which).
std::optional<FileInfo> Stat(const Path& path);
std::optional<FileInfo> Lstat(const Path& path);
// When the file was made, where its file system records it.
std::optional<Time> BirthTime(const Path& path);
bool Exists(const Path& path);
bool IsDir(const Path& path);

// A whole regular file. Throws ErrTooLarge beyond `max_bytes`.
std::string ReadFile(const Path& path, size_t max_bytes = SIZE_MAX, Links links = Links::kFollow);

// The same, but nothing when it does not exist.
std::optional<std::string> ReadFileIfExists(const Path& path, size_t max_bytes = SIZE_MAX,
                                            Links links = Links::kFollow);

// The same, but nothing after any failure.
std::optional<std::string> TryReadFile(const Path& path, size_t max_bytes = SIZE_MAX, Links links = Links::kFollow);

// In place, and not flushed: for scratch files that nothing reads back after a power cut. State files use
// WriteFileAtomic.
void WriteFile(const Path& path, std::string_view bytes, mode_t mode = kPrivateFile);

struct AtomicWriteOptions {
  mode_t mode = kPrivateFile;
  bool make_dirs = false;      // create the missing folders above it
  bool keep_previous = false;  // the version it replaces stays beside it as PreviousPath(path), when it can
};

// Through a new file ".tmp-<random>" beside `path` and a rename: readers see the old bytes or the new, never a part.
// A power cut leaves one of the two as well: the new bytes reach stable storage before the rename, and the rename (with
// any folder it made) before the call returns.
void WriteFileAtomic(const Path& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// Removes the temporary files that WriteFileAtomic, WriteFileIfAbsent and Symlink left when they were cut off (a power
// cut, a kill), those last written before `before`, in each of `folders` below `root` and in none below them. A folder
// is named by a pattern of MatchGlob's, one element at a time ("sessions/*"; "" is `root`), and matches only folders:
// no link, however it is named. Only this user's files are removed. Returns how many it removed; one it cannot remove
// is left.
size_t RemoveStaleTemporaries(const Path& root, std::span<const std::string_view> folders, Time before);

// "<path>.prev": what the last WriteFileAtomic with keep_previous replaced, when that was a file with something in it.
Path PreviousPath(const Path& path);

// Makes the file appear whole, unless something already has its name. Durable as WriteFileAtomic is.
void WriteFileIfAbsent(const Path& path, std::string_view bytes);

// Brings the entries of a folder (the files created, renamed or removed in it) to stable storage.
void SyncDir(const Path& dir);

// Each folder that it makes reaches stable storage along with its name.
void MakeDirs(const Path& path, mode_t mode = kPrivateDir);

// The same for `path` below `root`, where the daemon made each folder and follows no link: a folder below `root` that
// is there as a link, or as anything else than a folder, throws ErrPlantedLink or ENOTDIR. `root` itself may be a
// link, and is made as MakeDirs makes it.
void MakeDirsBelow(const Path& root, const Path& path, mode_t mode = kPrivateDir);

// Throws ErrPlantedLink when an element of `path` below `root` is a link; what is missing is fine.
void RefuseLinksBelow(const Path& root, const Path& path);

inline constexpr Sentinel ErrPlantedLink{"a symbolic link where the daemon follows none"};

// A new directory "<prefix><random>" in `parent`, by default in the system's temporary directory.
Path MakeTempDir(std::string_view prefix, const Path& parent = {});

void Rename(const Path& from, const Path& to);

// Rename, then brings both folders' entries to stable storage.
void RenameDurably(const Path& from, const Path& to);

// A file, a link or an empty directory. False when there was none.
bool Remove(const Path& path);

// A whole tree, following no link. A missing one is fine.
void RemoveAll(const Path& path);

// RemoveAll for tidying up, where a failure changes nothing. Returns whether it is gone.
bool TryRemoveAll(const Path& path);

// Creates or atomically replaces the link.
void Symlink(const Path& target, const Path& link);
std::optional<Path> ReadLink(const Path& link);

// Absolute, with every link resolved. Nothing when it does not exist.
std::optional<Path> RealPath(const Path& path);

struct DirEntry {
  std::string name;
  Path path;
  bool is_dir = false, is_regular = false;  // of the entry itself: a link is neither
};

// Sorted by name. A missing directory is empty; TryListDir takes an unreadable one as empty too.
std::vector<DirEntry> ListDir(const Path& directory);
std::vector<DirEntry> TryListDir(const Path& directory);

// The paths below `directory` that match `pattern` (see MatchGlob), sorted. `directory` itself is taken literally.
std::vector<Path> Glob(const Path& directory, std::string_view pattern);

}  // namespace orvane
