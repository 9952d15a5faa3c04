// Turns an ACP agent's tool call updates into events. An update names only what changed, so each call's title, kind,
// command and output are remembered. Not thread-safe.
#pragma once

#include "chat/event.h"

namespace orvane::chat::acp {

class ToolCalls {
 public:
  // The call's event, and a plan when it is the agent's to-do tool.
  Events Translate(const json::Value& update);

 private:
  struct Known {
    std::string title, kind;
    Terminal terminal;
  };

  static std::vector<ToolContent> contents(const json::Value& update, Known& known);

  std::map<std::string, Known> known_;
};

}  // namespace orvane::chat::acp
