/*
 * Events come from two routes that share one object's state: streamed fragments, shown as they
 * arrive, and whole messages, which bring the tool calls with their full input. A message's start
 * must come before its fragments, because they are filed under the id it sets and that id later
 * stops the whole message from showing the same text twice. What was shown is also kept by block
 * index, so that a broken stream can be taken back in part. A tool use is opened by the whole
 * message and closed by the matching result, which needs the name and input stored in between.
 */
#include "chat/claude/translator.h"

#include "chat/tool_content.h"

namespace orvane::chat::claude {
namespace {

bool isThinking(const json::Value& block) {
  return IsOneOf(block["type"].AsString(), {"thinking", "redacted_thinking"});
}

bool isToolUse(const json::Value& block) {
  return block["type"].AsString() == "tool_use" && !block["id"].AsString().empty();
}

bool isToolResult(const json::Value& block) {
  return block["type"].AsString() == "tool_result" && !block["tool_use_id"].AsString().empty();
}

// Accepts a plain string or a list of blocks, joined by newlines: a text "a" followed by an image
// gives "a\n[image]". Blocks of other types add nothing.
std::string resultText(const json::Value& content) {
  if (content.is_string()) return content.AsString();
  std::vector<std::string_view> pieces;
  for (const json::Value& block : content.AsArray()) {
    const std::string& type = block["type"].AsString();
    if (type == "text") pieces.push_back(block["text"].AsString());
    if (type == "image") pieces.push_back("[image]");
    if (type == "tool_reference") pieces.push_back(block["tool_name"].AsString());
  }
  return Join(pieces, "\n");
}

// 999 stays "999", while 12345 becomes "12.3k".
std::string tokenCount(int64_t count) {
  return count < 1000 ? std::to_string(count) : fmt::format("{:.1f}k", count / 1000.0);
}

}  // namespace

void Translator::Stream(const json::Value& event, Events& out) {
  const std::string& type = event["type"].AsString();
  if (type == "content_block_delta") {
    addDelta(event["index"].AsInt(), event["delta"], out);
  } else if (type == "content_block_start") {
    // The stop of a block matters only for the open thought, so the index must match; text and
    // tool blocks have nothing left to report here.
    startBlock(event, out);
  } else if (type == "content_block_stop" && thought_ && thought_->block_index == event["index"].AsInt()) {
    closeThought(out);
  } else if (type == "message_start") {
    message_id_ = event["message"]["id"].AsString();
    shown_blocks_.clear();
    tool_blocks_.clear();
    // An empty id is not recorded, or the text of every later whole message without an id would be
    // taken for already streamed.
    if (!message_id_.empty()) streamed_.insert(message_id_);
  }
}

// The block's record is created by its first piece and grows with later ones. The piece is merged
// before it is moved into the events, as it is empty afterwards.
void Translator::show(int64_t block_index, AgentText piece, Events& out) {
  AgentText& block = shown_blocks_.try_emplace(block_index, AgentText{message_id_, "", piece.thought}).first->second;
  block.text += piece.text;
  block.redacted |= piece.redacted;
  block.thinking_tokens += piece.thinking_tokens;
  out.push_back({std::move(piece)});
}

// Ignored unless it names the message now streaming. The withdrawal goes out before the kept
// blocks, or it would take those back as well.
void Translator::Withdraw(const json::Value& abandoned, Events& out) {
  const std::string& id = abandoned["api_message_id"].AsString();
  if (id.empty() || id != message_id_) return;
  out.push_back({AgentText{.message_id = id, .withdrawn = true}});
  const int64_t kept = abandoned["from_block_index"].AsInt();
  for (auto& [index, block] : std::exchange(shown_blocks_, {})) {
    // A thought opens with an empty piece, so a block may hold nothing worth showing again.
    if (index < kept && (!block.text.empty() || block.redacted || block.thinking_tokens > 0)) {
      out.push_back({std::move(block)});
    }
  }
  for (auto& [index, tool_use_id] : std::exchange(tool_blocks_, {})) {
    if (index >= kept) out.push_back({ToolCall{.tool_call_id = std::move(tool_use_id), .status = "failed"}});
  }
}

void Translator::startBlock(const json::Value& event, Events& out) {
  const json::Value& block = event["content_block"];
  if (isThinking(block)) {
    // A thought begins without text; if that is still so when its block stops, it is reported as
    // redacted.
    thought_ = {event["index"].AsInt()};
    show(thought_->block_index, AgentText{.message_id = message_id_, .thought = true}, out);
  } else if (isToolUse(block)) {
    const std::string& name = block["name"].AsString();
    tool_blocks_[event["index"].AsInt()] = block["id"].AsString();
    // Only the name is used at this point. The whole message later sends the call again under the
    // same id, with its input.
    out.push_back({ToolCall{block["id"].AsString(), name, ToolKind(name), "pending"}});
  }
}

void Translator::addDelta(int64_t block_index, const json::Value& delta, Events& out) {
  const bool is_thought = delta["type"].AsString() == "thinking_delta";
  const std::string& text = delta[is_thought ? "thinking" : "text"].AsString();
  // Deltas of other types read the "text" field too, so the type is checked here as well as the
  // text.
  if (text.empty() || !(is_thought || delta["type"].AsString() == "text_delta")) return;
  if (is_thought && thought_) thought_->has_text = true;
  show(block_index, AgentText{message_id_, text, is_thought}, out);
}

// Adds a last, empty piece when there is something to tell: no text came, or tokens were counted.
// With no text and 7 tokens it is redacted with 7 thinking tokens; with text and no tokens nothing
// is sent.
void Translator::closeThought(Events& out) {
  const int64_t block_index = thought_->block_index;
  const bool withheld = !std::exchange(thought_, std::nullopt)->has_text;
  const int64_t tokens = std::exchange(thinking_tokens_, 0);
  if (withheld || tokens > 0) show(block_index, AgentText{message_id_, "", true, withheld, tokens}, out);
}

// Tool uses pass whatever the source, even when streamed or from a subagent; the two conditions
// hold back only text and thoughts.
void Translator::Assistant(const json::Value& message, bool from_subagent, Events& out) {
  const std::string& id = message["id"].AsString();
  const bool shows_text = !from_subagent && !streamed_.contains(id);
  for (const json::Value& block : message["content"].AsArray()) {
    if (isToolUse(block)) {
      useTool(block, out);
    } else if (shows_text && isThinking(block)) {
      const std::string& text = block["thinking"].AsString();
      out.push_back({AgentText{id, text, true, text.empty(), std::exchange(thinking_tokens_, 0)}});
    } else if (shows_text && block["type"].AsString() == "text" && !block["text"].AsString().empty()) {
      out.push_back({AgentText{id, block["text"].AsString()}});
    }
  }
}

void Translator::useTool(const json::Value& block, Events& out) {
  const std::string& id = block["id"].AsString();
  // Stored by id until the result comes; a repeated id replaces the earlier use.
  const ToolUse& use = open_tools_[id] = {block["name"].AsString(), block["input"]};
  out.push_back({StartedCall(id, use)});
  if (use.name == "TodoWrite" && use.input["todos"].is_array()) out.push_back({PlanOf(use.input["todos"], "pending")});
}

void Translator::Results(const json::Value& message, const json::Value& details, Events& out) {
  const json::Array& blocks = message["content"].AsArray();
  // Among several results there is no telling whose the details are.
  const json::Value none;
  const json::Value& own_details = std::ranges::count_if(blocks, isToolResult) == 1 ? details : none;
  for (const json::Value& block : blocks) {
    if (!isToolResult(block)) continue;
    const std::string& id = block["tool_use_id"].AsString();
    const ToolResult result{resultText(block["content"]), block["is_error"].AsBool(), own_details};
    // An id with no open use gets an empty one here, so its result is still reported. The entry is
    // erased afterwards, since the call reads from it.
    out.push_back({FinishedCall(id, open_tools_[id], result)});
    open_tools_.erase(id);
  }
}

Usage UsageOf(const json::Value& usage) {
  return {usage["input_tokens"].AsInt(), usage["output_tokens"].AsInt(), usage["cache_read_input_tokens"].AsInt(),
          usage["cache_creation_input_tokens"].AsInt()};
}

Notice CompactionNotice(int64_t tokens_before, int64_t tokens_after) {
  Notice notice{"info", "Conversation compacted"};
  // The counts are added only when both are known, that is, above zero.
  if (tokens_before > 0 && tokens_after > 0) {
    notice.text += fmt::format(" ({} → {} tokens)", tokenCount(tokens_before), tokenCount(tokens_after));
  }
  return notice;
}

}  // namespace orvane::chat::claude
