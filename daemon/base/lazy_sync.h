// Appended logs, and databases that commit without a flush, that a power cut may cost only their last moments. One
// thread of the process brings what was written to such files to stable storage, each file at most once a period
// however often it is written. Any thread may call, and no call throws: a write that succeeded stays a success, and a
// file that cannot be taken is said once in the log.
#pragma once

#include <atomic>
#include <memory>

#include "base/files.h"

namespace orvane {

// What is written before a SyncSoon reaches stable storage within this long of the call, where a sync takes less than
// a quarter of it; on a slower disk, within this long and twice the time of a sync.
inline constexpr Duration kAppendSyncLag = 1s;

// After an append to `file`: its data is synced (fdatasync) within kAppendSyncLag. Opens the file anew for that, so it
// may be closed at once, and its flock goes with it.
void SyncSoon(const File& file) noexcept;

// The same for a file that someone else writes, such as a database's write-ahead log: it is opened when its turn comes,
// and left alone if it is gone by then. Never for a file whose locks this process holds, which closing would drop.
void SyncSoon(const Path& path) noexcept;

// SyncSoon for a writer that appends to one file many times a second, beside which it lives: from the first call until
// the syncer takes the file for its round, a call costs one atomic load. One call at a time (under the writer's lock).
class SyncSlot {
 public:
  void Soon(const File& file) noexcept {
    if (!waiting_ || !waiting_->load()) slow(file);
  }

 private:
  void slow(const File& file) noexcept;

  // Set while the file waits for its round; the syncer holds it too, so that either may go first.
  std::shared_ptr<std::atomic<bool>> waiting_;
};

// How long SyncPendingNow waits for syncs at most.
inline constexpr Duration kSyncPendingPatience = 10s;

// What every SyncSoon was given so far is on stable storage when this returns: before the process ends or replaces its
// image, which would drop what still waits. Costs nothing where nothing was given. A sync that has not returned within
// `patience` (a dead network disk) is left to itself and said in the log, so that an exit or a live upgrade is not held
// up for ever: what it was to sync was written, and reaches the disk when the system writes it back.
void SyncPendingNow(Duration patience = kSyncPendingPatience) noexcept;

// How many files wait for a round now.
size_t PendingSyncs() noexcept;

}  // namespace orvane
