// Follows a transcript that an agent appends to: each read hands over only the complete lines that are new. For one
// thread at a time.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/path.h"

namespace orvane::session {

class TranscriptReader {
 public:
  explicit TranscriptReader(Path path) : path_(std::move(path)) {}

  const Path& path() const { return path_; }
  // Where the next line begins; in `on_line`, where the line passed ends.
  uint64_t offset() const { return offset_; }

  // A file that got shorter is read from its start, after `on_reset`. One that is not there yet has no lines.
  void Next(const Context& ctx, const std::function<void()>& on_reset,
            const std::function<void(std::string_view line)>& on_line);

 private:
  const Path path_;
  uint64_t offset_ = 0;  // always the start of a line
};

}  // namespace orvane::session
