/*
 * Appends until a write would pass the cap, then starts the file again from its newest bytes.
 */
#include "chat/supervisor/stderr_file.h"

#include "base/text.h"

namespace orvane::chat {
namespace {

constexpr size_t kKeptBytes = StderrFile::kCapBytes / 2, kTailBytes = 2 * KiB;

std::string lastBytes(const File& file, uint64_t count) {
  const uint64_t size = file.Size();
  return file.ReadAt(size - std::min(size, count), count);
}

}  // namespace

void StderrFile::Write(const Context&, std::string_view bytes) {
  Try([&] { append(bytes.substr(bytes.size() - std::min(bytes.size(), kKeptBytes))); });
}

void StderrFile::append(std::string_view bytes) {
  if (file_.Size() + bytes.size() > kCapBytes || bytes.size() == kKeptBytes) {
    // Read before the truncation destroys it. With 1000 KiB in the file and 100 KiB to write, 412
    // KiB are kept, which makes 512 KiB in all.
    const std::string kept = lastBytes(file_, kKeptBytes - bytes.size());
    file_.Truncate(0);
    file_.Write(kept);
  }
  file_.Write(bytes);
}

std::string StderrTail(const Path& path) {
  std::string tail;
  Try([&] { tail = lastBytes(File::Open(path, O_RDONLY), kTailBytes); });
  // The cut may fall inside a multi-byte character.
  return Trimmed(RepairUtf8(tail, ""));
}

}  // namespace orvane::chat
