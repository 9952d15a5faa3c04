// Copies the chat logs of segments on other machines to the hub, where the history is read. Thread-safe; owned by the
// service.
#pragma once

#include "base/files.h"
#include "team/office.h"

namespace orvane::team {

class LogMirror {
 public:
  explicit LogMirror(Office& office) : office_(office) {}

  // Fetches what the mirror lacks; nothing for a local segment. Throws ErrNodeDown, among others.
  void SyncSegmentLog(const Context& ctx, Segment& segment);

  // The same for the open segment, if there is one. Failures are only logged.
  void MirrorLiveSegment(const Context& ctx, Segments& segments);

 private:
  File openMirror(Segment& segment);

  Office& office_;
  KeyedMutex mirrors_;  // by path
};

}  // namespace orvane::team
