// Appended logs, and databases that commit without a flush, that a power cut may cost only their last moments. One
// thread of the process brings what was written to such files to stable storage, each file at most once a period
// however often it is written. Any thread may call.
#pragma once

#include "base/files.h"

namespace orvane {

// What is written before a SyncSoon reaches stable storage within this long of the call.
inline constexpr Duration kAppendSyncLag = 1s;

// After an append to `file`: its data is synced (fdatasync) within kAppendSyncLag. Opens the file anew for that, so it
// may be closed at once, and its flock goes with it.
void SyncSoon(const File& file);

// The same for a file that someone else writes, such as a database's write-ahead log: it is opened when its turn comes,
// and left alone if it is gone by then. Never for a file whose locks this process holds, which closing would drop.
void SyncSoon(const Path& path);

}  // namespace orvane
