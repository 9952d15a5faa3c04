// The tool calls of a turn that have had no end. A turn that ends before a call's result, because it was cancelled, its
// agent died or the answer that made the call was taken back, leaves the call failed: no result will come, and a client
// would otherwise show it running for good. Not thread-safe; its owner guards it.
#pragma once

#include "chat/event.h"

namespace orvane::chat {

class OpenToolCalls {
 public:
  // Notes a call's state. A call first seen without one has had no result yet.
  void Take(const Event& event);

  // The events that end the calls still open, oldest first, each in its call's turn; the calls are forgotten.
  Events Fail();

  // Forgets the calls that have ended, keeping the open ones for Fail: what it holds stays the open calls and those of
  // one turn.
  void ForgetEnded();

 private:
  struct Call {
    std::string id, turn_id;
    bool open = true;
  };
  std::vector<Call> calls_;  // oldest first
};

}  // namespace orvane::chat
