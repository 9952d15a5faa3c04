/*
 * Turns sleeping into waiting: Sleep narrows the deadline, and Wait blocks until that narrower
 * context ends.
 */
#include "base/context.h"

#include "base/sync.h"

namespace orvane {

Context Context::WithTimeout(Duration limit) const {
  const Instant now = MonotonicNow();
  // Compares before adding, since now + limit would overflow for a limit such as Duration::max().
  return limit >= Instant::max() - now ? *this : WithDeadline(now + limit);
}

Error Context::Err() const {
  const bool expired = has_deadline() && MonotonicNow() >= deadline_;
  return expired ? Error(ErrDeadlineExceeded).WithCode(Code::kDeadlineExceeded)
                 : Error(ErrCanceled).WithCode(Code::kCanceled);
}

bool Context::Sleep(Duration d) const {
  WithTimeout(d).Wait();
  return !Done();
}

void Context::Wait() const {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  Condition().Wait(*this, lock, [] { return false; });
}

// OnCancel does not fire for deadlines, so the earlier of the two goes into context_ itself.
CancelScope::CancelScope(const Context& parent, const Context& other_parent)
    : context_(source_.get_token(), std::min(parent.deadline(), other_parent.deadline())),
      parent_(parent, [this] { Cancel(); }),
      other_parent_(other_parent, [this] { Cancel(); }) {}

}  // namespace orvane
