// Conversation titles, which are asked for each time a window is listed and so must cost next to nothing.
#pragma once

#include <map>

#include "agents/transcript/files.h"
#include "agents/transcript/lines.h"
#include "base/sync.h"

namespace orvane::agents {

inline constexpr size_t kSessionTitleBytes = 120;

inline std::string TruncateTitle(std::string_view text) {
  return EllipsizeBytes(Trim(ReplaceAll(text, "\n", " ")), kSessionTitleBytes);
}

// What was read from each file, kept until the file changes. Thread-safe; reading one file holds up no other.
template <class T>
class FileCache {
 public:
  // Brings `value` up to date with a file of `size` bytes. When the file has only grown, `value` is the earlier one;
  // otherwise it is empty.
  using Refresh = void (*)(File& file, uint64_t size, T& value);

  explicit FileCache(Refresh refresh) : refresh_(refresh) {}

  // Nothing when the file is missing, or has never been read.
  std::optional<T> Get(const Path& path) {
    const auto stamp = StampOf(path);
    if (!stamp) return std::nullopt;
    Guarded<Entry>& guarded = (*entries_.Lock())[path.native()];
    const auto entry = guarded.Lock();
    if (entry->value && entry->stamp == *stamp) return entry->value;
    Try([&] {
      File file = OpenTranscript(path);
      T value = stamp->size > entry->stamp.size ? entry->value.value_or(T{}) : T{};
      refresh_(file, stamp->size, value);
      *entry = {*stamp, std::move(value)};
    });
    return entry->value;
  }

 private:
  struct Entry {
    FileStamp stamp;
    std::optional<T> value;
  };

  const Refresh refresh_;
  Guarded<std::map<std::string, Guarded<Entry>>> entries_;  // never erased, so an entry can be used outside this lock
};

}  // namespace orvane::agents
