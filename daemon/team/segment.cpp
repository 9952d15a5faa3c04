/*
 * Converts between offsets in the employee's one timeline and offsets in the log of a single
 * segment.
 */
#include "team/segment.h"

#include "chat/log.h"

namespace orvane::team {
namespace {

// With the marker of the segment after it.
int64_t extent(const Segment& segment) { return std::max<int64_t>(segment.end_size, 0) + 1; }

}  // namespace

// A stored base wins, otherwise the extents before it are added up. Closed logs of 100 and 50
// bytes give bases 0, 101 and 152.
int64_t Base(const Segments& segments, size_t position) {
  if (position > 0 && segments[position].base > 0) return segments[position].base;
  int64_t base = 0;
  for (size_t i = 0; i < position; ++i) base += extent(segments[i]);
  return base;
}

int64_t NextBase(const Segments& segments) {
  return segments.empty() ? 0 : Base(segments, segments.size() - 1) + extent(segments.back());
}

// With a closed log of 100 bytes and a segment after it, offset 99 is {0, 99}, offset 100 is the
// marker and gives {1, 0, true}, and 101 gives {1, 0}. If no segment follows, 100 is {0, 100} and
// 101 throws.
Location Locate(const Segments& segments, int64_t offset) {
  if (offset == 0) return {};
  for (size_t i = 0; i < segments.size() && offset >= Base(segments, i); ++i) {
    const int64_t local = offset - Base(segments, i), end = segments[i].end_size;
    if (segments[i].open() || local < end || (local == 0 && i > 0)) return {i, local};
    if (local == end) return i + 1 < segments.size() ? Location{i + 1, 0, true} : Location{i, local};
  }
  throw Error(chat::ErrInvalidOffset);
}

}  // namespace orvane::team
