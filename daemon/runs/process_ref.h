// A process as a file records it: its id with its start time, so that a later process with the same id is never taken
// for it. Any thread.
#pragma once

#include <sys/types.h>

#include "base/path.h"

namespace orvane::runs {

struct ProcessRef {
  static ProcessRef Of(pid_t pid);
  static ProcessRef Read(const Path& file);  // pid 0 when the file tells nothing
  void Write(const Path& file) const;
  // Writes it unless the file is there already, even naming no process. Whether the file names this one.
  bool Claim(const Path& file) const;

  // It still has that id, if only as a zombie.
  bool Signalable() const;

  // Reaps it when it is a zombie child of this process, as after a live upgrade.
  bool Alive() const;

  pid_t pid = 0;
  std::string start;  // in clock ticks since boot; empty when not known
};

}  // namespace orvane::runs
