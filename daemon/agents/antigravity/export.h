// An Antigravity conversation database as Markdown, agy-<id>.md in the export directory. Thread-safe: one export runs
// at a time.
#pragma once

#include "base/path.h"
#include "base/time.h"

namespace orvane::agents {

// The export of the database <id>.db, written anew when that has changed and the export is 5 s old. After a failure,
// which is logged once for each version of the database, the older export. Empty when there is none.
Path ExportAgyConversation(const Path& database, Time now);

}  // namespace orvane::agents
