// One user message and what the agent did about it, in each of the lengths that a digest gives it.
#pragma once

#include "agents/digest/conversation.h"

namespace orvane::agents {

enum class Detail { kFull, kShortened, kOneLine, kOmitted };

// Points into the turns that it was made from.
struct Exchange {
  size_t number = 0;      // from 1
  std::string_view user;  // empty when the agent went on by itself
  std::vector<const Turn*> items;
  bool compacted = false;  // the agent compacted its context just before

  std::string Render(Detail detail) const;
};

std::vector<Exchange> ExchangesOf(const std::vector<Turn>& turns);

}  // namespace orvane::agents
