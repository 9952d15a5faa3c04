// Gathers the updates with which an ACP agent replays a loaded session into whole turns. Not thread-safe.
#pragma once

#include "chat/acp/translator.h"

namespace orvane::chat::acp {

class Replay {
 public:
  // With `unquote_prompts`, a user message loses the pair of quotes that the agent put around it.
  Replay(Translator& translator, bool unquote_prompts) : translator_(translator), unquote_prompts_(unquote_prompts) {}

  void Add(const json::Value& update, int64_t at_ms);
  Events Finish();

 private:
  struct Prompt {
    std::string message_id;
    int64_t at_ms;
    UserMessage message;
  };

  struct Call {
    std::string id;
    bool running = true;
  };

  void addUserChunk(const json::Value& update, int64_t at_ms);
  void track(const ToolCall& call);
  void flushPrompt();
  void openTurn(int64_t at_ms);
  void closeTurn();

  Translator& translator_;
  const bool unquote_prompts_;
  Events events_;
  std::string turn_id_;  // of the open turn
  std::optional<Prompt> prompt_;
  std::vector<Call> calls_;
  int64_t latest_ms_ = 0;
};

}  // namespace orvane::chat::acp
