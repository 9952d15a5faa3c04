/*
 * Compares the file's size with the saved offset, then passes on the terminated lines from there,
 * moving the offset past each.
 */
#include "session/tracking/transcript_reader.h"

#include "base/files.h"
#include "base/log.h"

namespace orvane::session {
namespace {

constexpr size_t kMaxLineBytes = 8 * MiB;  // with its line feed

}  // namespace

void TranscriptReader::Next(const Context& ctx, const std::function<void()>& on_reset,
                            const std::function<void(std::string_view line)>& on_line) {
  const auto info = Stat(path_);
  if (!info && errno != ENOENT) ThrowErrno("stat {}", path_);
  if (!info) return;
  if (info->size < offset_) {
    offset_ = 0;
    on_reset();
  }
  auto file = info->size > offset_ ? File::OpenRegular(path_) : std::nullopt;
  if (!file) return;

  file->Seek(offset_);
  BufferedReader reader(*file);
  while (const auto line = reader.ReadLine(ctx, kMaxLineBytes - 1)) {
    // The offset stays before an unfinished line, so a later call reads it again from its start.
    if (!line->terminated) break;
    // Moved before the callback: if `on_line` throws, the next call goes on after this line.
    offset_ += line->size;
    if (line->too_long) {
      log::Debug("usage: строка транскрипта аномально длинная, пропущена", "path", path_, "bytes", line->size);
    } else {
      on_line(line->text);
    }
  }
}

}  // namespace orvane::session
