/*
 * Text chunks without an id share one of ours until a plan, a tool call, a chunk with its own id
 * or a switch between speech and thought ends that message.
 */
#include "chat/acp/translator.h"

#include "chat/tool_content.h"

namespace orvane::chat::acp {

Events Translator::Translate(const json::Value& update) {
  const std::string& kind = update["sessionUpdate"].AsString();
  if (kind == "agent_message_chunk") return translateChunk(update, false);
  if (kind == "agent_thought_chunk") return translateChunk(update, true);

  Events events;
  if (kind == "plan") events.push_back({PlanOf(update["entries"])});
  if (kind == "tool_call" || kind == "tool_call_update") events = tool_calls_.Translate(update);
  // An update that yields no event leaves the message open, so the text on both sides of it stays
  // together.
  if (!events.empty()) EndMessage();
  return events;
}

Events Translator::translateChunk(const json::Value& update, bool thought) {
  AgentText text{update["messageId"].AsString(), update["content"]["text"].AsString(), thought};
  if (update["content"]["type"].AsString() != "text" || text.text.empty()) return {};
  if (!text.message_id.empty()) {
    EndMessage();
  } else {
    if (!message_ || message_->thought != thought) {
      // With the prefix ab, the first messages are ab-m1 and ab-m2.
      message_ = {fmt::format("{}-m{}", id_prefix_, ++messages_made_), thought};
    }
    text.message_id = message_->id;
  }
  return {{std::move(text)}};
}

}  // namespace orvane::chat::acp
