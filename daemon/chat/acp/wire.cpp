/*
 * Converts between the chat's own types and the JSON of ACP messages, keeping nothing between
 * calls. One half builds the params of requests and the outcome of a permission request; the other
 * reads capabilities, the end of a turn and permission requests out of what the agent sent. Words
 * of the agent that the chat does not know are replaced by a default or dropped, so they do not
 * travel further.
 */
#include "chat/acp/wire.h"

namespace orvane::chat::acp {
namespace {

using json::Array;
using json::Object;

constexpr int kProtocolVersion = 1;

// Works byte by byte, so a character beyond ASCII becomes several escapes: é is C3 A9 in UTF-8 and
// gives %C3%A9. Slashes stay as they are.
std::string fileUrl(std::string_view path) {
  std::string url = "file://";
  for (const char c : path) {
    const bool is_plain = IsAsciiAlnum(c) || Contains("-_.~$&+,/:;=@", {&c, 1});
    // Without the cast, a byte above 7F could be a negative char and print with a minus sign.
    url += is_plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return url;
}

// Running out of turn requests is reported as max_tokens, and an unknown or missing reason as an
// ordinary end.
std::string stopReason(const std::string& reason) {
  if (reason == "max_turn_requests") return "max_tokens";
  return IsOneOf(reason, {"max_tokens", "refusal", "cancelled"}) ? reason : "end_turn";
}

}  // namespace

json::Value InitializeParams() {
  const Object files = {{"readTextFile", false}, {"writeTextFile", false}};
  return Object{{"protocolVersion", kProtocolVersion},
                {"clientCapabilities", Object{{"fs", files}, {"terminal", false}}},
                {"clientInfo", Object{{"name", "orvane"}, {"version", "1.0.0"}}}};
}

Capabilities::Capabilities(const json::Value& result) {
  const json::Value& can = result["agentCapabilities"];
  load = can["loadSession"].AsBool() || can["load_session"].AsBool();
  // Presence is what counts: an empty object already announces the capability, so AsBool would
  // miss it.
  resume = !can["sessionCapabilities"]["resume"].is_null() || !can["session_capabilities"]["resume"].is_null();
  append_system_prompt = can["_meta"]["antigravity"]["systemPrompt"]["append"].AsBool();
}

json::Value SessionParams(const StartSpec& spec) {
  Array servers;
  for (const agents::MCPServer& server : spec.mcp) {
    if (server.name.empty() || server.command.empty()) continue;
    servers.push_back(Object{{"name", server.name},
                             {"command", server.command},
                             {"args", Array(server.args.begin(), server.args.end())},
                             {"env", Array()}});
  }
  return Object{{"cwd", spec.cwd}, {"mcpServers", servers}};
}

json::Value PromptBlocks(const std::string& text, const Strings& attachments) {
  Array blocks;
  // A prompt with neither text nor attachments still sends one empty text block.
  if (!text.empty() || attachments.empty()) blocks.push_back(Object{{"type", "text"}, {"text", text}});
  for (const std::string& path : attachments) {
    if (path.empty()) continue;
    blocks.push_back(Object{{"type", "resource_link"}, {"uri", fileUrl(path)}, {"name", BaseName(path)}});
  }
  return blocks;
}

Turn TurnEnd(const json::Value& result, std::optional<double> cost_usd) {
  Turn end = Turn::Ended(stopReason(result["stopReason"].AsString()));
  // Either token counts or a cost is enough to report usage. With neither, usage stays unset,
  // which differs from a usage of zero.
  if (const json::Value& usage = result["usage"]; usage.is_object() || cost_usd) {
    end.usage = {usage["inputTokens"].AsInt(), usage["outputTokens"].AsInt(), usage["cachedReadTokens"].AsInt(),
                 usage["cachedWriteTokens"].AsInt(), cost_usd.value_or(0)};
  }
  return end;
}

PermissionRequest PermissionRequestOf(std::string request_id, const json::Value& params) {
  const json::Value& call = params["toolCall"];
  PermissionRequest request{std::move(request_id), call["toolCallId"].AsString(), call["title"].AsString()};
  for (const json::Value& entry : params["options"].AsArray()) {
    PermissionOption option{entry["optionId"].AsString(), entry["name"].AsString(), entry["kind"].AsString()};
    const bool is_known = IsOneOf(option.kind, {"allow_once", "allow_always", "reject_once", "reject_always"});
    // An option without an id could not be chosen, since PermissionOutcome takes an empty id as
    // cancelling.
    if (is_known && !option.option_id.empty()) request.options.push_back(std::move(option));
  }
  return request;
}

json::Value PermissionOutcome(const std::string& option_id) {
  if (option_id.empty()) return Object{{"outcome", Object{{"outcome", "cancelled"}}}};
  return Object{{"outcome", Object{{"outcome", "selected"}, {"optionId", option_id}}}};
}

}  // namespace orvane::chat::acp
