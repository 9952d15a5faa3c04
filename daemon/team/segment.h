// A segment is one agent context of an employee: one chat window at a time, and one log. The logs of all segments form
// one timeline, in which a byte lies at its segment's base plus its offset in the log; the one offset between two
// segments is the later one's start marker. Plain values and pure functions.
#pragma once

#include <vector>

#include "api/api.h"
#include "base/path.h"
#include "korvel/v0/chat.pb.h"

namespace orvane::team {

// "" and "local" both name the hub's own node.
inline bool IsRemoteNode(std::string_view node_id) { return !node_id.empty() && node_id != "local"; }
inline std::string NormalizeNodeID(const std::string& node_id) { return IsRemoteNode(node_id) ? node_id : ""; }

struct Segment {
  std::string employee_id;
  uint32_t index = 0;
  std::string agent, agent_session_id;
  std::string window_id;  // empty once closed
  std::string cwd, node_id;
  api::ChatSegmentReason reason = api::CHAT_SEGMENT_REASON_UNSPECIFIED;
  int64_t base = 0;         // 0 when none is stored: ask Base()
  int64_t end_size = -1;    // of its log when it was closed
  int64_t synced_size = 0;  // how much of a remote log the hub has mirrored

  // The instructions and the MEMORY.md that its agent was last given.
  std::string prompt_hash, memory_snapshot;
  int64_t started_ms = 0, ended_ms = 0;

  bool open() const { return end_size < 0; }
  bool remote() const { return IsRemoteNode(node_id); }
};

// Of one employee, oldest first. Only the last can be open.
using Segments = std::vector<Segment>;

// Null when there is none.
inline Segment* OpenSegment(Segments& segments) {
  return !segments.empty() && segments.back().open() ? &segments.back() : nullptr;
}

// The timeline offset at which a segment's log begins, and that of a segment that would follow them all.
int64_t Base(const Segments& segments, size_t position);
int64_t NextBase(const Segments& segments);

struct Location {
  size_t segment = 0;
  int64_t local = 0;  // in that segment's log
  bool needs_marker = false;

  bool operator==(const Location&) const = default;
};

// Where a stream that resumes at `offset` goes on. Throws chat::ErrInvalidOffset.
Location Locate(const Segments& segments, int64_t offset);

}  // namespace orvane::team
