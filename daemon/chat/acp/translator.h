// Turns what an ACP agent says and does (text, plans, tool calls) into events, live or replayed. Not thread-safe.
#pragma once

#include "chat/acp/tool_calls.h"

namespace orvane::chat::acp {

class Translator {
 public:
  // Text that comes without a message id gets one that begins with `id_prefix`.
  explicit Translator(std::string id_prefix) : id_prefix_(std::move(id_prefix)) {}

  // Nothing for an update of any other kind.
  Events Translate(const json::Value& update);

  // The next text begins a new message.
  void EndMessage() { message_.reset(); }

 private:
  // Consecutive chunks of one kind that the agent gave no id.
  struct Message {
    std::string id;
    bool thought;
  };

  Events translateChunk(const json::Value& update, bool thought);

  std::string id_prefix_;
  int messages_made_ = 0;
  std::optional<Message> message_;
  ToolCalls tool_calls_;
};

}  // namespace orvane::chat::acp
