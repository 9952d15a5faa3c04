// The newest part of what a window's agents wrote to their standard error. For one thread at a time.
#pragma once

#include "base/files.h"

namespace orvane::chat {

class StderrFile : public Writer {
 public:
  static constexpr size_t kCapBytes = 1 * MiB;  // at which it is cut to half

  explicit StderrFile(const Path& path) : file_(File::Open(path, O_RDWR | O_CREAT | O_APPEND)) {}

  // Never fails: what cannot be kept is dropped, so that the agent is not left blocked on a full pipe.
  void Write(const Context&, std::string_view bytes) override;

 private:
  void append(std::string_view bytes);

  File file_;
};

// The last 2 KiB of such a file, as clean text. Empty when it cannot be read.
std::string StderrTail(const Path& path);

}  // namespace orvane::chat
