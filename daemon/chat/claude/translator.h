// Turns the messages of one Claude Code turn into events, for the live stream and for an imported transcript alike.
// Not thread-safe.
#pragma once

#include <set>

#include "chat/claude/tools.h"

namespace orvane::chat::claude {

class Translator {
 public:
  // One streamed fragment of a message.
  void Stream(const json::Value& event, Events& out);

  // A whole message. Its text is left out when it was streamed, or when it is a subagent's.
  void Assistant(const json::Value& message, bool from_subagent, Events& out);

  // The tool results in a user message. `details` is the line's own record of the result.
  void Results(const json::Value& message, const json::Value& details, Events& out);

  void AddThinkingTokens(int64_t count) { thinking_tokens_ += std::max<int64_t>(count, 0); }

  // Forgets a tool use. Returns whether it still had no result.
  bool Abandon(const std::string& tool_use_id) { return open_tools_.erase(tool_use_id) > 0; }

  // The stream of the message being streamed broke off. Claude Code keeps of it the blocks before the first of
  // `abandoned` ("from_block_index"), and asks the model again for the rest: the text shown so far is taken back, and
  // what of it stands is shown again; a tool call among the rest is failed, as it will never run.
  void Withdraw(const json::Value& abandoned, Events& out);

 private:
  struct Thought {
    int64_t block_index;
    bool has_text = false;
  };

  void startBlock(const json::Value& event, Events& out);
  void addDelta(int64_t block_index, const json::Value& delta, Events& out);
  void closeThought(Events& out);
  void useTool(const json::Value& block, Events& out);
  // Shows a streamed piece, and keeps it with its block should the stream break off.
  void show(int64_t block_index, AgentText piece, Events& out);

  std::string message_id_;                      // of the message being streamed
  std::map<int64_t, AgentText> shown_blocks_;   // of that message, each block's pieces joined
  std::map<int64_t, std::string> tool_blocks_;  // of that message, each tool call's id
  std::set<std::string> streamed_;
  std::optional<Thought> thought_;
  int64_t thinking_tokens_ = 0;  // not reported yet
  std::map<std::string, ToolUse> open_tools_;
};

// The model's reason for stopping, as a turn's.
inline std::string StopReason(const std::string& reason) {
  return IsOneOf(reason, {"max_tokens", "refusal"}) ? reason : "end_turn";
}

// The token counts of a "usage" object.
Usage UsageOf(const json::Value& usage);

// "Conversation compacted (150.0k → 40.0k tokens)".
Notice CompactionNotice(int64_t tokens_before, int64_t tokens_after);

}  // namespace orvane::chat::claude
