// What the model's calls in one turn used, as their streams tell it, so that the turn counts only the calls whose
// answers arrived. Claude Code counts in a turn's result also a call whose stream broke off and that it made again,
// while its transcript, which the window's usage comes from, keeps only the answers. Not thread-safe; the transport
// guards it.
#pragma once

#include <set>

#include "chat/event.h"

namespace orvane::chat::claude {

class StreamedCalls {
 public:
  // A "stream_event" line of the agent itself, not of a subagent.
  void Take(const json::Value& line);

  // What the calls that broke off used, of those none of whose answer stands: `answers` holds the ids of the messages
  // that the agent reported whole. Begins the next turn.
  Usage TakeLost(const std::set<std::string>& answers);

 private:
  std::string streaming_;  // the id of the message being streamed
  std::map<std::string, Usage> used_;
  std::set<std::string> broken_;
};

// `usage` less `lost`, no count that `lost` lowers below 0. The cost stays as the agent said, since the provider bills
// a call that broke off too.
void Deduct(Usage& usage, const Usage& lost);

}  // namespace orvane::chat::claude
