// Rebuilds a conversation's events from Claude Code's own transcript. Thread-safe.
#pragma once

#include "chat/event.h"

namespace orvane::chat::claude {

inline constexpr size_t kMaxImportedRecords = 2000;
// Stands before an import that leaves out the oldest records.
inline constexpr std::string_view kOlderHistoryNotShown = "Older history not shown";

struct History {
  Events events;  // only a warning when the transcript could not be read
  bool was_read = false;
};

// Finds the transcript of that conversation and reads it. Without one there are no events.
History ImportHistory(const std::string& cwd, const std::string& session_id);

// The last whole turns within `max_records`. Memory grows with the number of records, not with their size.
Events ReadTranscript(const Path& path, size_t max_records = kMaxImportedRecords);

}  // namespace orvane::chat::claude
