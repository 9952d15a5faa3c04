// daemon.lock: one daemon at a time owns a data directory. The lock lasts as long as its descriptor, also across the
// exec of a live upgrade. The pid in the file only informs.
#pragma once

#include <optional>

#include "base/files.h"

namespace orvane::session {

class Lock {
 public:
  // Throws "daemon already running" when someone else still has it after `wait`.
  static Lock Acquire(const Path& data_dir, Duration wait = {});

  // A descriptor that holds the lock already.
  static Lock FromFD(Fd fd, const Path& data_dir);

  // Nothing when the lock is free; else its owner's pid, or 0 when the file does not tell.
  static std::optional<pid_t> Owner(const Path& data_dir);

  static Path FilePath(const Path& data_dir) { return data_dir / "daemon.lock"; }

  int FD() const { return file_.fd(); }

 private:
  explicit Lock(File file);

  File file_;
};

}  // namespace orvane::session
