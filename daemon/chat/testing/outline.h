// Events as short texts, so that a test can state a whole conversation at a glance.
#pragma once

#include "chat/event.h"

namespace orvane::chat {

// "user: hi", "started", "text: hello", "tool completed", "end_turn", "error: boom", "warn: ...". Session information
// is left out, and the pieces of one message are joined.
Strings Outline(const Events& events);

// The payloads of one kind.
template <class Payload>
std::vector<Payload> AllOfKind(const Events& events) {
  std::vector<Payload> found;
  for (const Event& event : events) {
    if (const auto* payload = event.As<Payload>()) found.push_back(*payload);
  }
  return found;
}

}  // namespace orvane::chat
