/*
 * Builds the command line of a headless run and folds the JSON events that the run prints into one
 * HeadlessResult. Events are applied in the order of the output, so a later message or session id
 * replaces an earlier one, and a completed turn clears an error before it. CountOwnUsage comes
 * after ParseHeadless, since it finds the rollout by the session id in the result, and then
 * replaces the token counts. Activity works on a single line and keeps no state.
 */
#include "agents/codex/codex.h"
#include "agents/headless/activity.h"
#include "agents/headless/arguments.h"
#include "agents/headless/output.h"
#include "agents/transcript/counts.h"

namespace orvane::agents {
namespace {

// The form that older versions print, under "msg".
void applyLegacyEvent(const OutputObject& event, HeadlessResult& result) {
  const std::string type = event.String("type");
  if (type == "error") {
    event.Override("message", result.error);
  } else if (type == "token_count") {
    // The counts stand either under `info` or in the event itself.
    const OutputObject info = event["info"];
    const OutputObject usage = info.empty() ? event : info["total_token_usage"];
    // Without `info` and without a positive count the event says nothing, and must not wipe the
    // counts of an earlier one.
    if (info.empty() && usage.Count("input_tokens") <= 0 && usage.Count("output_tokens") <= 0) return;
    // These are running totals, so they are assigned, not added: 100 and then 250 gives 250.
    result.input_tokens = usage.Count("input_tokens");
    result.output_tokens = usage.Count("output_tokens");
  } else if (type == "agent_message") {
    result.result = event.String("message");
  } else if (type == "task_complete") {
    // A task that completes outweighs an error reported on the way.
    result.error.clear();
    event.Override("last_agent_message", result.result);
  } else if (type == "session_configured") {
    result.session_id = event.String("session_id");
  }
}

void applyEvent(const OutputObject& event, HeadlessResult& result) {
  const std::string type = event.String("type");
  if (type == "error") {
    event.Override("message", result.error);
  } else if (type == "turn.failed") {
    // The fallback text keeps `error` from being empty after a failed turn, even when the event
    // gives no message.
    result.error = FirstNonEmpty({event["error"].String("message"), "turn failed"});
  } else if (type == "item.completed") {
    const OutputObject item = event["item"];
    if (IsOneOf(item.String("type"), {"agent_message", "assistant_message"})) result.result = item.String("text");
  } else if (type == "thread.started") {
    result.session_id = event.String("thread_id");
  } else if (type == "turn.completed") {
    const OutputObject usage = event["usage"];
    result.error.clear();
    // Added to the turns before in this output, unlike the older form's totals: turns of 100 and
    // 50 give 150.
    result.input_tokens = Sum({result.input_tokens, usage.Count("input_tokens")});
    result.output_tokens = Sum({result.output_tokens, usage.Count("output_tokens")});
  }
}

}  // namespace

HeadlessCaps CodexAgent::HeadlessCaps() const {
  return {.efforts = {"minimal", "low", "medium", "high"}, .presets = {ToolsReadOnly, ToolsEdit}};
}

// The options of `exec` come first, then `resume` with its session. The prompt is last, behind
// "--", so that one starting with a dash is not read as an option.
Strings CodexAgent::argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const {
  Strings args = {"exec", "--json", "--skip-git-repo-check"};
  if (level == ToolLevel::kFull) {
    args.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    AddOption(args, "-s", level == ToolLevel::kRead ? "read-only" : "workspace-write");
  }
  AddOption(args, "-m", opts.model);
  // Tested here because the value, with its prefix, is never empty, even when the effort is.
  if (!opts.effort.empty()) AddOption(args, "-c", "model_reasoning_effort=" + opts.effort);
  AddOption(args, "--output-schema", opts.schema_file);
  AddOption(args, "resume", opts.resume);
  Append(args, {"--", prompt});
  return args;
}

HeadlessResult CodexAgent::ParseHeadless(std::string_view output) const {
  HeadlessResult result;
  // The form is chosen for each object by itself, so nothing has to know the version beforehand.
  ForEachJsonObject(output, [&](const OutputObject& event) {
    event.Has("msg") ? applyLegacyEvent(event["msg"], result) : applyEvent(event, result);
  });
  return result;
}

// A turn's end tells the thread's total, which for a resumed thread holds the runs before. The rollout records each
// answer's own counts.
void CodexAgent::CountOwnUsage(HeadlessResult& result, int64_t started_at_ms) const {
  if (result.session_id.empty()) return;
  // Summed apart from `result`, so that a failure halfway through the file leaves its counts as
  // they were.
  int64_t input = 0, output = 0;
  bool counted = false;
  const auto error = Try([&] {
    const Path rollout = TranscriptPath("", result.session_id);
    if (rollout.empty()) return;
    const std::string text = ReadFile(rollout);
    for (const std::string_view line : Split(text, "\n")) {
      // A cheap look at the text spares parsing the many other lines. The type is checked properly
      // below, since the word may also stand in quoted text.
      if (!Contains(line, R"("token_count")")) continue;
      const auto event = OutputObject::Parse(line);
      if (!event) continue;
      const OutputObject payload = (*event)["payload"];
      const auto at = ParseRfc3339(event->String("timestamp"));
      // Entries from before the start belong to earlier runs of a resumed thread. One without a
      // readable timestamp cannot be placed, and is passed over too.
      if (payload.String("type") != "token_count" || !at || UnixMs(*at) < started_at_ms) continue;
      const OutputObject last = payload["info"]["last_token_usage"];
      if (last.empty()) continue;
      // `last_token_usage` covers one answer, so the run's usage is the sum: answers of 100 and 40
      // give 140.
      input = Sum({input, last.Count("input_tokens")});
      output = Sum({output, last.Count("output_tokens")});
      // Tells a sum of zero from a rollout without any counts.
      counted = true;
    }
  });
  if (error || !counted) return;
  result.input_tokens = input;
  result.output_tokens = output;
}

// Labels an item when it starts, not when it completes, and returns one label at most. Other
// events, and items of other types, give none.
Strings CodexAgent::Activity(std::string_view line) const {
  const auto event = OutputObject::Parse(line);
  if (!event || event->String("type") != "item.started") return {};
  const OutputObject item = (*event)["item"];
  const std::string type = item.String("type");
  if (type == "command_execution") return {ToolLabel("Bash", item.members())};
  if (type == "web_search") return {ToolLabel("WebSearch", item.members())};
  if (type == "mcp_tool_call") return {ClipLabel(item.String("server") + "." + item.String("tool"))};
  if (type != "file_change") return {};
  const auto changes = json::DecodeLoosely<std::vector<ToolInput>>(ValueOr(item.members(), "changes").text);
  // A change of several files is labelled by its first. An empty list still gives an "Edit" label,
  // from an empty input.
  return {ToolLabel("Edit", changes.empty() ? ToolInput() : changes.front())};
}

}  // namespace orvane::agents
