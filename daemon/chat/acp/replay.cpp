/*
 * Turns a flat stream of replayed updates into events grouped by turn. User chunks gather in
 * `prompt_` until the agent's first event, another message or the end flushes them as one message.
 * A new user message closes the turn before it and opens its own. Finish closes the last turn and
 * moves the events out, so it belongs after the last Add.
 */
#include "chat/acp/replay.h"

#include "base/collections.h"
#include "base/url.h"

namespace orvane::chat::acp {
namespace {

// The path of a block that links to a file.
std::string attachmentOf(const json::Value& block) {
  if (!IsOneOf(block["type"].AsString(), {"resource", "resource_link"})) return "";
  const auto url = Url::TryParse(block["uri"].AsString());
  return url && url->scheme == "file" ? PathUnescape(url->path).value_or("") : "";
}

std::string unquoted(const std::string& text) {
  // The second quote must be the last character, so `"a" or "b"` stays whole, as does a lone
  // quote.
  return text.starts_with('"') && text.find('"', 1) == text.size() - 1 ? text.substr(1, text.size() - 2) : text;
}

}  // namespace

void Replay::Add(const json::Value& update, int64_t at_ms) {
  if (update["sessionUpdate"].AsString() == "user_message_chunk") return addUserChunk(update, at_ms);
  for (Event& event : translator_.Translate(update)) {
    // An update that translates to no events leaves the prompt open. Otherwise the prompt goes out
    // before the agent's first event, and further rounds find nothing to flush.
    flushPrompt();
    if (turn_id_.empty()) openTurn(at_ms);
    // Must come before the push, which moves the payload away.
    if (const auto* call = event.As<ToolCall>()) track(*call);
    events_.push_back({std::move(event.payload), turn_id_, at_ms});
    latest_ms_ = at_ms;
  }
}

Events Replay::Finish() {
  closeTurn();
  return std::move(events_);
}

void Replay::addUserChunk(const json::Value& update, int64_t at_ms) {
  const json::Value& block = update["content"];
  const std::string text = block["type"].AsString() == "text" ? block["text"].AsString() : "";
  const std::string attachment = attachmentOf(block);
  if (text.empty() && attachment.empty()) return;

  // Chunks of one message id are joined. After a flush there is no prompt, so even the same id
  // starts a new turn.
  if (const std::string& id = update["messageId"].AsString(); !prompt_ || prompt_->message_id != id) {
    closeTurn();
    openTurn(at_ms);
    prompt_ = {id, at_ms};
  }
  prompt_->message.text += text;
  if (!attachment.empty()) prompt_->message.attachments.push_back(attachment);
  latest_ms_ = at_ms;
}

void Replay::track(const ToolCall& call) {
  Call* known = FindIf(calls_, [&](const Call& seen) { return seen.id == call.tool_call_id; });
  if (!known) known = &calls_.emplace_back(Call{call.tool_call_id});
  // An update without a status keeps the last state; a call seen for the first time counts as
  // running.
  if (!call.status.empty()) known->running = IsOneOf(call.status, {"pending", "in_progress"});
}

void Replay::flushPrompt() {
  auto prompt = std::exchange(prompt_, std::nullopt);
  if (!prompt) return;
  if (unquote_prompts_) prompt->message.text = unquoted(prompt->message.text);
  events_.push_back({std::move(prompt->message), turn_id_, prompt->at_ms});
}

void Replay::openTurn(int64_t at_ms) {
  // The turn before must be closed, or it would get no end event.
  turn_id_ = NewTurnID();
  events_.push_back({Turn::Started(), turn_id_, at_ms});
}

void Replay::closeTurn() {
  flushPrompt();
  translator_.EndMessage();
  if (turn_id_.empty()) return;
  for (const Call& call : std::exchange(calls_, {})) {
    // A call still running when its turn ends is reported as failed, at the time of the last
    // update.
    if (call.running) events_.push_back({ToolCall{.tool_call_id = call.id, .status = "failed"}, turn_id_, latest_ms_});
  }
  events_.push_back({Turn::Ended("end_turn"), std::exchange(turn_id_, ""), latest_ms_});
}

}  // namespace orvane::chat::acp
