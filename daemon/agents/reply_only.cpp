/*
 * Prepares a run that must answer with one JSON object, and later finds that object in the agent's
 * output. Both public steps trim the agent's name and look up its adapter. ReplyOnlyArgv checks
 * its input and throws, while ExtractReplyOnlyResult returns its failures in the result. No state
 * is kept between the two.
 */
#include "agents/reply_only.h"

#include "agents/headless/arguments.h"
#include "base/json.h"

namespace orvane::agents {
namespace {

const ReplyOnlyAgent* replyOnlyAgent(std::string_view name) {
  // The cast gives null for an adapter that does not implement ReplyOnlyAgent, which is how
  // support is told.
  return dynamic_cast<const ReplyOnlyAgent*>(Headless(Trim(name)));
}

Error unsupported(std::string_view name) {
  return Error(ErrHeadlessUnsupported).Wrap("reply-only {}", Quote(Trim(name)));
}

// What lies between the first fence and the last.
std::string stripMarkdownCodeFence(std::string_view text) {
  const std::string unix_text = ReplaceAll(text, "\r\n", "\n");
  const std::vector<std::string_view> lines = Split(unix_text, "\n");
  const auto is_fence = [](std::string_view line) { return TrimLeft(line).starts_with("```"); };
  const auto opening = std::ranges::find_if(lines, is_fence);
  if (opening == lines.end()) return "";
  const auto closing = std::find_if(lines.rbegin(), lines.rend(), is_fence).base() - 1;
  return opening == closing ? "" : Trimmed(Join(std::span(opening + 1, closing), "\n"));
}

std::string outermostBraces(std::string_view text) {
  // With no '{', `first` is npos and fails `first < last`, as does "}{".
  const size_t first = text.find('{'), last = text.rfind('}');
  return last != text.npos && first < last ? std::string(text.substr(first, last - first + 1)) : "";
}

std::string extractJSONObject(std::string_view text) {
  // The first valid candidate wins. Braces in the prose around a fenced answer would spoil the
  // outermost pair, so the fence is tried before it. The '{' test turns away arrays and bare
  // values, which are valid JSON too.
  for (const std::string& candidate : {Trimmed(text), stripMarkdownCodeFence(text), outermostBraces(text)}) {
    if (candidate.starts_with('{') && json::Valid(candidate)) return candidate;
  }
  return "";
}

}  // namespace

bool SupportsReplyOnly(std::string_view agent) { return replyOnlyAgent(agent) != nullptr; }

ReplyOnlyCommand ReplyOnlyArgv(std::string_view agent, const std::string& prompt, std::string_view schema,
                               std::string_view model) {
  // Trimmed before the checks, so a blank model or schema counts as none.
  model = Trim(model);
  schema = Trim(schema);
  if (!SupportsReplyOnly(agent)) throw unsupported(agent);
  if (IsBlank(prompt)) throw Error("reply-only: empty prompt");
  if (!model.empty() && !IsModelName(model)) throw Error("reply-only: invalid model {}", Quote(model));
  if (!schema.empty() && !json::Valid(schema)) throw Error("reply-only: invalid json schema");
  return replyOnlyAgent(agent)->ReplyOnly(prompt, std::string(schema), std::string(model));
}

ReplyOnlyResult ExtractReplyOnlyResult(std::string_view agent, std::string_view output) {
  agent = Trim(agent);
  if (!SupportsReplyOnly(agent)) return {.error = unsupported(agent)};
  if (IsBlank(output)) return {.error = Error("reply-only: empty output")};

  const HeadlessResult parsed = Headless(agent)->ParseHeadless(output);
  // Filled in before any failure is looked at, so both error exits below still carry the text and
  // the usage.
  ReplyOnlyResult result{.text = parsed.result,
                         .model = parsed.model,
                         .input_tokens = parsed.input_tokens,
                         .output_tokens = parsed.output_tokens,
                         .cost_usd = parsed.cost_usd};
  if (!parsed.error.empty()) {
    result.error = Error("reply-only {}: {}", agent, parsed.error);
    return result;
  }
  // A structured answer goes before one dug out of the text.
  result.json = FirstNonEmpty({extractJSONObject(parsed.structured), extractJSONObject(parsed.result)});
  if (result.json.empty()) result.error = Error("reply-only: no valid JSON object in agent output");
  return result;
}

}  // namespace orvane::agents
