// The newest message of an employee, as one line for a list. Only the end of a log is read, and only once for each
// change of it. Thread-safe; owned by the roster.
#pragma once

#include <map>

#include "base/files.h"
#include "base/sync.h"
#include "team/segment.h"

namespace orvane::team {

struct LastMessage {
  std::string text;
  int64_t at_ms = 0;  // 0 when there is none
  bool from_user = false;
};

class Previews {
 public:
  explicit Previews(Path data_dir) : data_dir_(std::move(data_dir)) {}

  // Looks no further back than three segments.
  LastMessage LastTimelineMessage(const Segments& segments);

 private:
  struct Cached {
    FileInfo file;
    uint64_t end = 0;
    LastMessage message;
  };

  LastMessage lastLogMessage(const Segment& segment);

  const Path data_dir_;
  Guarded<std::map<std::string, Cached>> by_path_;
};

}  // namespace orvane::team
