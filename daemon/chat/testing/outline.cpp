/*
 * Gives each event a line through the describe overload for its payload, and joins neighbouring
 * pieces of one message.
 */
#include "chat/testing/outline.h"

namespace orvane::chat {
namespace {

// Outline skips these events, but std::visit needs an overload for every payload type.
std::string describe(const SessionInfoEvent&) { return ""; }
std::string describe(const UserMessage& message) { return (message.queued ? "queued: " : "user: ") + message.text; }
std::string describe(const AgentText& text) {
  return text.withdrawn ? "withdrawn " + text.message_id : (text.thought ? "thought: " : "text: ") + text.text;
}
// Trimmed drops the space that an empty status would leave.
std::string describe(const ToolCall& call) { return Trimmed("tool " + call.status); }
std::string describe(const Plan& plan) { return fmt::format("plan of {}", plan.entries.size()); }
std::string describe(const PermissionRequest& request) { return "ask: " + request.title; }
std::string describe(const PermissionResolved& resolved) { return Trimmed("resolved " + resolved.option_id); }
std::string describe(const Notice& notice) { return notice.level + ": " + notice.text; }
std::string describe(const Turn& turn) {
  return turn.started() ? "started" : turn.stop_reason + (turn.error.empty() ? "" : ": " + turn.error);
}

}  // namespace

Strings Outline(const Events& events) {
  Strings lines;
  const AgentText* previous = nullptr;
  for (const Event& event : events) {
    // Skipped before `previous` is touched, so session information between two pieces does not
    // keep them from being joined.
    if (event.As<SessionInfoEvent>()) continue;
    const auto* text = event.As<AgentText>();
    if (text && previous && text->message_id == previous->message_id && text->thought == previous->thought &&
        !text->withdrawn && !previous->withdrawn) {
      lines.back() += text->text;
    } else {
      lines.push_back(std::visit([](const auto& payload) { return describe(payload); }, event.payload));
    }
    // Null after an event of another kind, so text on both sides of a tool call stays on two
    // lines, even with the same message id. "hel" and "lo" in a row become "text: hello".
    previous = text;
  }
  return lines;
}

}  // namespace orvane::chat
