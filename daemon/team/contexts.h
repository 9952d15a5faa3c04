// The life of segments: opening an employee's window, resuming it, and replacing it by a new context. Each operation
// holds the employee's lock throughout. Thread-safe; owned by the service.
#pragma once

#include "team/history/log_mirror.h"
#include "team/memory/sync.h"
#include "team/workplace.h"

namespace orvane::team {

class Contexts {
 public:
  struct Opened {
    Employee employee;  // as clients see it
    std::string window_id;
    uint32_t segment_index = 0;
  };

  Contexts(Office& office, Roster& roster, MemoryTracker& memory, LogMirror& mirror, MemorySync& sync)
      : office_(office), roster_(roster), memory_(memory), mirror_(mirror), sync_(sync) {}

  // The running window; else the open segment in a new window; else the next segment.
  Opened Open(const Context& ctx, const std::string& employee_id);

  // Ends the running window, and starts the next segment with a digest of the last.
  Opened StartNewSegment(const Context& ctx, const std::string& employee_id, api::ChatSegmentReason reason);

 private:
  // An employee whose lock is held.
  struct Subject {
    Permit lock;
    Employee employee;
    Workplace place;
    Folder folder;
    Segments segments;
  };

  Subject lockSubject(const Context& ctx, const std::string& employee_id);
  void closeOpenSegment(const Context& ctx, Segments& segments);
  Opened resume(const Context& ctx, const Subject& subject, Segment segment);
  Opened startNext(const Context& ctx, const Subject& subject, api::ChatSegmentReason reason);
  Opened spawnSegment(const Context& ctx, const Subject& subject, Segment segment);

  Office& office_;
  Roster& roster_;
  MemoryTracker& memory_;
  LogMirror& mirror_;
  MemorySync& sync_;
};

}  // namespace orvane::team
