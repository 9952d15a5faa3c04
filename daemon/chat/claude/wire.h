// The lines of Claude Code's stream-json protocol that can be written or read without any state.
#pragma once

#include "chat/transport.h"

namespace orvane::chat::claude {

json::Value UserLine(const PromptInput& input);
json::Value ControlRequest(const std::string& request_id, json::Value request);
json::Value ControlResponse(const std::string& request_id, json::Value decision);
json::Value ControlRefusal(const std::string& request_id, std::string error);

// What a "system" line has to tell the user.
Events SystemNotices(const json::Value& line);

// From a "result" line. Its cost may count the whole session, which `session_cost_usd` keeps up with.
Turn TurnEnd(const json::Value& result, bool cancelled);
Usage TurnUsage(const json::Value& result, double& session_cost_usd);

}  // namespace orvane::chat::claude
