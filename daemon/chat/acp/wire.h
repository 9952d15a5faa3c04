// The pieces of ACP messages that can be written or read without any state.
#pragma once

#include "chat/transport.h"

namespace orvane::chat::acp {

json::Value InitializeParams();

// What an agent's answer to "initialize" says that it can do.
struct Capabilities {
  explicit Capabilities(const json::Value& result);

  bool load, resume, append_system_prompt;
};

// What all requests that open a session have in common.
json::Value SessionParams(const StartSpec& spec);

json::Value PromptBlocks(const std::string& text, const Strings& attachments);

// From the answer to a prompt, and the cost that the agent reported on the way.
Turn TurnEnd(const json::Value& result, std::optional<double> cost_usd);

PermissionRequest PermissionRequestOf(std::string request_id, const json::Value& params);

// An empty option cancels the request.
json::Value PermissionOutcome(const std::string& option_id);

}  // namespace orvane::chat::acp
