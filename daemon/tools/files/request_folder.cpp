/*
 * Maps request ids to files in one folder of a window's directory, and lists, writes and removes
 * them. Ids found on disk pass the same check as ids from elsewhere, so a listed id can go
 * straight back into a path.
 */
#include "tools/files/request_folder.h"

#include <unistd.h>

#include "base/crypto.h"

namespace orvane::tools {
namespace {

constexpr size_t kMaxIDLength = 64, kRandomIDBytes = 6;

bool isPlainDir(const Path& path) {
  const auto info = Lstat(path);
  return info && info->is_dir();
}

}  // namespace

// With no dot or slash allowed, an id can neither leave its folder nor blur where the ending
// starts.
bool ValidRequestID(std::string_view text) {
  const auto allowed = [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; };
  return !text.empty() && text.size() <= kMaxIDLength && std::ranges::all_of(text, allowed);
}

// Six random bytes make 12 hex digits, well within ValidRequestID.
std::string NewRequestID() { return Hex(RandomBytes(kRandomIDBytes)); }

RequestFolder::RequestFolder(const Path& data_dir, std::string_view window_id, std::string_view name)
    : path_(data_dir / "sessions" / window_id / name) {}

bool RequestFolder::Exists() const { return isPlainDir(path_) && isPlainDir(path_.parent_path()); }

Strings RequestFolder::List(FileKind kind) const {
  Strings ids;
  if (!Exists()) return ids;
  for (const DirEntry& entry : TryListDir(path_)) {
    if (entry.is_dir || !entry.name.ends_with(kind.ending)) continue;
    // "a.b.json" is passed over, because "a.b" is not a valid id.
    if (const auto id = TrimSuffix(entry.name, kind.ending); ValidRequestID(id)) ids.emplace_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

Path RequestFolder::PathOf(std::string_view id, FileKind kind) const {
  return path_ / fmt::format("{}{}", id, kind.ending);
}

// The result is ignored, so removing a missing file does nothing. For a link, unlink removes the
// link and not its target.
void RequestFolder::Remove(std::string_view id, FileKind kind) const { ::unlink(PathOf(id, kind).c_str()); }

void RequestFolder::writeBytes(std::string_view id, FileKind kind, std::string_view bytes) const {
  const Path path = PathOf(id, kind);
  // Checked before anything is written, so an earlier file of that name stays whole.
  if (bytes.size() > kind.max_bytes) throw Error(ErrTooLarge).Wrap("{}", BaseName(path));
  WriteFileAtomic(path, bytes, {.make_dirs = true});
}

}  // namespace orvane::tools
