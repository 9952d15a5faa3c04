// An employee's conversation over all segments, as whole messages, and searching it. Nothing here fails: a log that
// cannot be read adds nothing. Thread-safe.
#pragma once

#include "korvel/v0/team.pb.h"
#include "team/history/segment_log.h"

namespace orvane::team {

struct HistoryMessage {
  int64_t offset = 0;  // on the timeline, just past its last piece
  int64_t at_ms = 0;
  std::string_view role;  // "user" or "assistant"
  std::string text;       // trimmed
};

struct History {
  std::vector<HistoryMessage> messages;
  int64_t latest_offset = 0;  // of any event
};

// Reads each segment's log where `log_path` finds it.
using LogPathOf = Path (*)(const Path& data_dir, const Segment& segment);
History CollectHistory(const Path& data_dir, const Segments& segments, LogPathOf log_path = SegmentLogPath);

// The messages that contain a word of the query: those with more of its words first, then those that have them more
// often, then the newer. 10 hits for a limit of 0, and never more than 50.
std::vector<api::HistoryHit> SearchHistory(const Path& data_dir, const Segments& segments, std::string_view query,
                                           uint32_t limit);

// The message at `offset` and its neighbours: by default 4 before and 6 after it, at most 50 on each side.
std::vector<api::HistoryLine> ReadHistory(const Path& data_dir, const Segments& segments, int64_t offset,
                                          uint32_t before, uint32_t after);

}  // namespace orvane::team
