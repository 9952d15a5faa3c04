/*
 * Tracks the token usage of each streamed message in a turn and sums up that of the calls that
 * broke off. Take must see the lines in stream order, because a delta carries no id and belongs to
 * the message that started last. TakeLost then closes the turn, and Deduct subtracts its sum from
 * a total.
 */
#include "chat/claude/calls.h"

#include "chat/claude/translator.h"

namespace orvane::chat::claude {

void StreamedCalls::Take(const json::Value& line) {
  const json::Value& event = line["event"];
  const std::string& type = event["type"].AsString();
  if (type == "message_start") {
    streaming_ = event["message"]["id"].AsString();
    // A message without an id gets no entry, so its deltas are ignored as well.
    if (!streaming_.empty()) used_[streaming_] = UsageOf(event["message"]["usage"]);
  } else if (type == "message_delta" && used_.contains(streaming_)) {
    // The counts of a delta are the message's so far, not increments; one that it leaves out stays as it was.
    const Usage now = UsageOf(event["usage"]);
    Usage& used = used_[streaming_];
    for (auto [count, seen] : {std::pair{&used.input_tokens, now.input_tokens},
                               {&used.output_tokens, now.output_tokens},
                               {&used.cache_read_tokens, now.cache_read_tokens},
                               {&used.cache_write_tokens, now.cache_write_tokens}}) {
      if (seen > 0) *count = seen;
    }
  } else if (type == "message_stop" && line["abandoned_blocks"].is_object()) {
    broken_.insert(line["abandoned_blocks"]["api_message_id"].AsString());
  }
}

Usage StreamedCalls::TakeLost(const std::set<std::string>& answers) {
  Usage lost;
  for (const std::string& id : broken_) {
    // An id that was reported whole is not lost, even if a stream of it broke off.
    if (const auto used = used_.find(id); used != used_.end() && !answers.contains(id)) lost += used->second;
  }
  *this = {};
  return lost;
}

void Deduct(Usage& usage, const Usage& lost) {
  for (auto [count, less] : {std::pair{&usage.input_tokens, lost.input_tokens},
                             {&usage.output_tokens, lost.output_tokens},
                             {&usage.cache_read_tokens, lost.cache_read_tokens},
                             {&usage.cache_write_tokens, lost.cache_write_tokens}}) {
    // Deducting 30 from 20 gives 0, not -10.
    if (less > 0) *count = *count > less ? *count - less : 0;
  }
}

}  // namespace orvane::chat::claude
