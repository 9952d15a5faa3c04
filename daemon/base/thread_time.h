// How long a thread has slept over a span: the time that passed, less the time it ran and the time it was ready to run
// but waited for a processor. What is left is what it waited on something outside it, as a socket with nothing to
// read, and not what a loaded machine, or a build that runs slowly (a sanitizer's), made the span take. Readings are of
// the calling thread, and are compared only with readings taken on the same thread.
#pragma once

#include "base/time.h"

namespace orvane {

class ThreadTimes {
 public:
  // Of the calling thread, now.
  static ThreadTimes Now();

  // How long this thread slept from `earlier` to this reading: between zero and the time that passed. Where the system
  // does not say how long the thread waited for a processor, only the time that it ran is left out.
  Duration SleptSince(const ThreadTimes& earlier) const;

  Instant when() const { return when_; }

 private:
  Instant when_;
  Duration ran_{}, queued_{};
  bool knows_ran_ = false, knows_queued_ = false;
};

}  // namespace orvane
