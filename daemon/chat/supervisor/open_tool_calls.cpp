/*
 * Keeps one entry per call id, which Take updates from the event stream and Fail turns into a
 * failed event if it is still open.
 */
#include "chat/supervisor/open_tool_calls.h"

namespace orvane::chat {

void OpenToolCalls::Take(const Event& event) {
  const auto* call = event.As<ToolCall>();
  if (!call || call->tool_call_id.empty()) return;
  auto known = std::ranges::find(calls_, call->tool_call_id, &Call::id);
  if (known == calls_.end()) known = calls_.insert(calls_.end(), {call->tool_call_id, event.turn_id});
  // An update without a status leaves the call as it was; a status other than these two ends it.
  if (!call->status.empty()) known->open = IsOneOf(call->status, {"pending", "in_progress"});
}

Events OpenToolCalls::Fail() {
  Events ends;
  for (const Call& call : std::exchange(calls_, {})) {
    if (call.open) ends.push_back({ToolCall{.tool_call_id = call.id, .status = "failed"}, call.turn_id});
  }
  return ends;
}

void OpenToolCalls::ForgetEnded() {
  std::erase_if(calls_, [](const Call& call) { return !call.open; });
}

}  // namespace orvane::chat
