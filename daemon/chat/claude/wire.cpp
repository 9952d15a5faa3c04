/*
 * Builds the JSON values for prompts and control messages, and reads notices, the end of a turn
 * and its usage out of the values that come back. The writers fill fixed objects; the readers pick
 * fields by name and return chat types. The one thing carried between calls is the caller's
 * session cost, which TurnUsage updates, so a session's results must pass through it once each and
 * in order.
 */
#include "chat/claude/wire.h"

#include "chat/claude/translator.h"
#include "chat/redact.h"

namespace orvane::chat::claude {
namespace {

using json::Object;

// Text "look" with attachments a and b gives "look", an empty line, then a and b on a line each.
// Blank text is dropped when there are attachments, so the prompt does not open with empty lines.
std::string promptText(const PromptInput& input) {
  if (input.attachments.empty()) return input.text;
  return (IsBlank(input.text) ? "" : input.text + "\n\n") + Join(input.attachments, "\n");
}

Notice retryNotice(const json::Value& line) {
  // A numeric status of 529 on attempt 2 of 10 reads "API error 529, retrying (attempt 2 of 10)";
  // a status that is no number means that no HTTP answer is reported.
  const json::Value& status = line["error_status"];
  const int64_t attempt = line["attempt"].AsInt(), attempts = line["max_retries"].AsInt();
  std::string text = status.is_number() ? fmt::format("API error {}", status.AsInt()) : "API connection error";
  text += ", retrying";
  if (attempt > 0 && attempts > 0) text += fmt::format(" (attempt {} of {})", attempt, attempts);
  return {"warn", text};
}

Events statusNotices(const json::Value& line) {
  Events notices;
  if (line["status"].AsString() == "compacting") notices.push_back({Notice{"info", "Compacting…"}});
  // An empty result counts as nothing to report, not as a failure.
  if (!IsOneOf(line["compact_result"].AsString(), {"", "success"})) {
    const std::string why = Redact(line["compact_error"].AsString());
    notices.push_back({Notice{"warn", "Compaction failed" + (why.empty() ? "" : ": " + why)}});
  }
  return notices;
}

}  // namespace

json::Value UserLine(const PromptInput& input) {
  const Object block = {{"type", "text"}, {"text", promptText(input)}};
  return Object{{"type", "user"},
                {"session_id", ""},
                {"parent_tool_use_id", nullptr},
                {"message", Object{{"role", "user"}, {"content", json::Array{block}}}}};
}

json::Value ControlRequest(const std::string& request_id, json::Value request) {
  return Object{{"type", "control_request"}, {"request_id", request_id}, {"request", std::move(request)}};
}

// The request id goes inside the inner "response" object here, while ControlRequest has it at the
// top level.
json::Value ControlResponse(const std::string& request_id, json::Value decision) {
  const Object response = {{"subtype", "success"}, {"request_id", request_id}, {"response", std::move(decision)}};
  return Object{{"type", "control_response"}, {"response", response}};
}

json::Value ControlRefusal(const std::string& request_id, std::string error) {
  const Object response = {{"subtype", "error"}, {"request_id", request_id}, {"error", std::move(error)}};
  return Object{{"type", "control_response"}, {"response", response}};
}

Events SystemNotices(const json::Value& line) {
  const std::string& subtype = line["subtype"].AsString();
  if (subtype == "status") return statusNotices(line);
  if (subtype == "api_retry") return {{retryNotice(line)}};
  if (subtype == "compact_boundary") {
    const json::Value& counts = line["compact_metadata"];
    return {{CompactionNotice(counts["pre_tokens"].AsInt(), counts["post_tokens"].AsInt())}};
  }
  if (const std::string& message = line["message"].AsString(); subtype == "permission_denied" && !message.empty()) {
    return {{Notice{"warn", message}}};
  }
  return {};
}

Turn TurnEnd(const json::Value& result, bool cancelled) {
  const bool is_error = result["is_error"].AsBool();
  const std::string& subtype = result["subtype"].AsString();
  // Must precede the failure test, or a turn that the user stopped would be shown as an error.
  if (is_error && cancelled) return Turn::Ended("cancelled");
  if (is_error || subtype.starts_with("error")) {
    Strings errors;
    for (const json::Value& error : result["errors"].AsArray()) errors.push_back(error.AsString());
    return Turn::Failed(FirstNonEmpty({Join(errors, "; "), result["result"].AsString(), subtype}));
  }
  return Turn::Ended(StopReason(result["stop_reason"].AsString()));
}

// With 0.30 held and a total of 0.50, the turn costs 0.20 and 0.50 is held for the next; a total
// below the held one costs 0.
Usage TurnUsage(const json::Value& result, double& session_cost_usd) {
  const double total = result["total_cost_usd"].AsDouble();
  Usage usage = UsageOf(result["usage"]);
  usage.cost_usd = std::max(total - session_cost_usd, 0.0);
  if (total > 0) session_cost_usd = total;

  const Object& by_model = result["model_usage_since_last_result"].AsObject();
  // The counts by model replace the whole usage, cost included. The held total has already moved
  // by now, so a later result without them still subtracts the right amount.
  if (!by_model.empty()) usage = {};
  for (const auto& [model, used] : by_model) {
    // The braces fill Usage by position, so the order of its fields matters here.
    usage += {used["inputTokens"].AsInt(), used["outputTokens"].AsInt(), used["cacheReadInputTokens"].AsInt(),
              used["cacheCreationInputTokens"].AsInt(), used["costUSD"].AsDouble()};
  }
  return usage;
}

}  // namespace orvane::chat::claude
