// Brings a running agent up to date with the user's next message: changed instructions and changes of MEMORY.md go in
// front of the text, and count as told only once the window has taken it. Thread-safe; owned by the service.
#pragma once

#include "team/memory/sync.h"

namespace orvane::team {

// Keeps the employee's other messages waiting while it lives.
struct PreparedMessage {
  Permit gate;
  std::string text;
  std::function<void()> commit = [] {};  // to be called when the window has accepted `text`; never fails
};

class Courier {
 public:
  Courier(Office& office, Roster& roster, MemoryTracker& memory, MemorySync& sync)
      : office_(office), roster_(roster), memory_(memory), sync_(sync) {}

  // Never fails: the text stays as it is for a window that is no employee's, and when anything goes wrong.
  PreparedMessage PrepareChatMessage(const Context& ctx, const std::string& window_id, const std::string& text);

 private:
  // What a window has not been told yet.
  struct Update {
    std::string window_id;
    Segment segment;
    std::string instructions;              // empty when they are unchanged
    std::optional<MemorySnapshot> memory;  // nothing when the file cannot be read
    MemoryDelta delta;
  };

  std::optional<Update> pendingUpdate(const LiveSession& window);
  void pruneReaddedFacts(const std::string& employee_id);
  void commit(const Update& update);

  Office& office_;
  Roster& roster_;
  MemoryTracker& memory_;
  MemorySync& sync_;
};

}  // namespace orvane::team
