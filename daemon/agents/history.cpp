/*
 * Prepares transcript text and speaker words for a history sink: text arrives trimmed and bounded,
 * blank messages go no further, and an unknown speaker gives no role.
 */
#include "agents/history.h"

namespace orvane::agents {

std::string CapText(std::string_view text) { return std::string(FirstBytes(Trim(text), kHistoryTextBytes)); }

void EmitText(const HistorySink& emit, HistoryMessage message) {
  message.text = CapText(message.text);
  if (!message.text.empty()) emit(message);
}

std::optional<HistoryMessage::Role> SpeakerRole(std::string_view word) {
  if (word == "user") return HistoryMessage::Role::kUser;
  if (word == "assistant") return HistoryMessage::Role::kAssistant;
  return std::nullopt;
}

}  // namespace orvane::agents
