/*
 * Both texts are written through one routine and read through another, so trimming and the repair
 * of broken UTF-8 are the same for the two. The free readers check the id and go to the disk,
 * while Notes hands the same reading routine to its cache. A checkpoint's time is its file's
 * modification time, which is why restoring one has to set that too.
 */
#include "session/notes.h"

#include "base/log.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

constexpr size_t kMaxNoteBytes = 4096;
constexpr size_t kMaxCheckpointBytes = 500;
constexpr size_t kMaxFileBytes = MiB;  // for a file written by hand

Path notePath(const Path& data_dir, std::string_view id) { return SessionDir(data_dir, id) / "note"; }
Path checkpointPath(const Path& data_dir, std::string_view id) { return SessionDir(data_dir, id) / "checkpoint"; }

void writeSessionText(const Path& path, std::string_view text, size_t max_bytes) {
  text = Trim(text);
  // The limit counts bytes, so the cut may split a character, whose broken half is then dropped:
  // of a two-byte letter across bytes 4096 and 4097 nothing stays.
  const std::string kept = text.size() > max_bytes ? RepairUtf8(text.substr(0, max_bytes), "") : std::string(text);
  if (kept.empty()) {
    Remove(path);
  } else {
    WriteFileAtomic(path, kept, {.make_dirs = true});
  }
}

Checkpoint readSessionText(const Path& path) {
  const auto info = Stat(path);
  if (!info) return {};
  return {RepairUtf8(Trim(TryReadFile(path, kMaxFileBytes).value_or(""))), info->modified};
}

}  // namespace

void WriteNote(const Path& data_dir, std::string_view id, std::string_view text) {
  writeSessionText(notePath(data_dir, id), text, kMaxNoteBytes);
}

void WriteCheckpoint(const Path& data_dir, std::string_view id, std::string_view text) {
  writeSessionText(checkpointPath(data_dir, id), text, kMaxCheckpointBytes);
}

std::string ReadNote(const Path& data_dir, std::string_view id) {
  return IsIdentifier(id) ? readSessionText(notePath(data_dir, id)).text : "";
}

Checkpoint ReadCheckpoint(const Path& data_dir, std::string_view id) {
  return IsIdentifier(id) ? readSessionText(checkpointPath(data_dir, id)) : Checkpoint{};
}

void RestoreCheckpoint(const Path& data_dir, std::string_view id, std::string_view text, int64_t at_ms) {
  if (const auto error = Try([&] { WriteCheckpoint(data_dir, id, text); })) {
    return log::Warn("чекпоинт окна не восстановлен", "id", id, "err", *error);
  }
  // 1,234 ms becomes 1 s and 234,000,000 ns.
  const timespec at{at_ms / 1000, at_ms % 1000 * 1'000'000}, times[] = {at, at};
  // Only after the write, which stamps the file with the present. An empty text has left no file,
  // and the call then changes nothing.
  if (at_ms > 0) ::utimensat(AT_FDCWD, checkpointPath(data_dir, id).c_str(), times, 0);
}

std::string Notes::NoteFor(std::string_view id) { return cache_.Get(notePath(data_dir_, id), readSessionText).text; }

Checkpoint Notes::CheckpointFor(std::string_view id) {
  return cache_.Get(checkpointPath(data_dir_, id), readSessionText);
}

}  // namespace orvane::session
