/*
 * Builds the command lines for Grok's headless runs and reads what such runs print. HeadlessArgv()
 * in the base class settles the tool level and checks the options, then calls argvAt(), which
 * turns the level into permission flags. ParseHeadless() folds the events of the output into one
 * result in the order they come, so a later event can replace or clear what an earlier one set.
 * Activity() looks at one line by itself and keeps no state.
 */
#include "agents/grok/grok.h"
#include "agents/headless/activity.h"
#include "agents/headless/arguments.h"
#include "agents/headless/output.h"

namespace orvane::agents {
namespace {

constexpr std::string_view kStoppedError =
    "grok stopped the turn: a tool call was not permitted (allow the command in tools, run it in a shell step, or "
    "allow full access)";

// A refused command ends Grok's whole run, so it is told beforehand.
std::string commandsNote(const Strings& commands) {
  std::string note =
      "\n\nShell access in this run is limited. Run only commands that start with one of these, one command per call, "
      "without ; && | or $(…):\n";
  for (const std::string& command : commands) note += fmt::format("- {}\n", CommandPrefix(command));
  return note + "Any other shell command stops the whole run. Do the rest with your file tools.";
}

// With full access the allow rules are left out, as everything is approved anyway, but the deny
// rules still go along.
void addPermissions(Strings& args, ToolLevel level, const HeadlessTools& tools) {
  Strings allow, deny = tools.deny;
  if (level == ToolLevel::kFull) {
    args.push_back("--always-approve");
  } else {
    AddOption(args, "--permission-mode", level == ToolLevel::kRead ? "dontAsk" : "acceptEdits");
    if (level != ToolLevel::kRead) allow = {"Edit(./**)", "Write(./**)"};
    // Plain editing bars the shell altogether. At kEditCommands this rule must stay out, and the
    // listed commands are allowed one by one instead.
    if (level == ToolLevel::kEdit) deny.push_back("Bash(*)");
    if (level == ToolLevel::kEditCommands) Append(allow, BashRules(tools.commands));
    Append(allow, tools.allow);
  }
  // A caller's rule can equal one added above, such as "Bash(*)" in its deny list.
  for (const std::string& rule : Dedup(allow)) AddOption(args, "--allow", rule);
  for (const std::string& rule : Dedup(deny)) AddOption(args, "--deny", rule);
}

// An "end" event, or the one document of a run that does not stream.
void applyEnding(const OutputObject& event, HeadlessResult& result) {
  event.Override("text", result.result);
  event.Override("sessionId", result.session_id);
  // A later ending without structured output keeps what an earlier one gave.
  result.structured = FirstNonEmpty({event.Json("structuredOutput"), result.structured});
  const std::string stop_reason = event.String("stopReason");
  if (stop_reason == "cancelled") {
    result.error = kStoppedError;
  } else if (event.String("type") == "end" || !stop_reason.empty()) {
    // A normal ending clears an error reported earlier in the run. A document with neither the
    // type "end" nor a stop reason leaves the error as it was.
    result.error.clear();
  }
}

// Here the tool's fields lie at the top level of the line, not under "params" and "update" as in
// updates.jsonl.
struct ActivityLine {
  std::string type, tool_name, title;
  ToolInput input;

  void Fields(json::Fields& field) {
    field("type", type);
    field("toolName", tool_name);
    field("title", title);
    field("rawInput", input);
  }
};

}  // namespace

// The presets keep their default, which holds all three, so HeadlessArgv() lets kEditCommands
// through.
HeadlessCaps GrokAgent::HeadlessCaps() const {
  return {.models = {"grok-4.7", "grok-4.7-build-fast", "grok-4.6", "grok-4.5"},
          .efforts = {"low", "medium", "high", "xhigh"},
          .tool_rules = true,
          .model_efforts = {{"grok-4.5", {"low", "medium", "high"}}}};
}

Strings GrokAgent::argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const {
  const std::string note = level == ToolLevel::kEditCommands ? commandsNote(opts.tools.commands) : "";
  // The prompt is joined to its flag in one argument, so a prompt that begins with "-" is not
  // taken for another flag.
  Strings args = {"--single=" + prompt + note, "--output-format", "streaming-json"};
  addPermissions(args, level, opts.tools);
  AddOption(args, "-m", opts.model);
  AddOption(args, "--reasoning-effort", opts.effort);
  AddOption(args, "-r", opts.resume);
  AddOption(args, "--json-schema", opts.schema_json);
  return args;
}

ReplyOnlyCommand GrokAgent::ReplyOnly(const std::string& prompt, const std::string& schema,
                                      const std::string& model) const {
  Strings args = {"--single=" + prompt, "--output-format", "json", "--permission-mode", "dontAsk"};
  // With every tool denied and a single turn, the run can do nothing but answer.
  Append(args, {"--disable-web-search", "--no-memory", "--no-subagents", "--deny", "*", "--max-turns", "1"});
  AddOption(args, "--json-schema", schema);
  AddOption(args, "-m", model);
  return {args};
}

HeadlessResult GrokAgent::ParseHeadless(std::string_view output) const {
  HeadlessResult result;
  std::string streamed;
  ForEachJsonObject(output, [&](const OutputObject& event) {
    const std::string type = event.String("type");
    if (type == "error") {
      result.error = FirstNonEmpty({event.String("message"), kUnnamedAgentError});
    } else if (type == "result") {
      result.error.clear();
      result.result = event.String("result");
      result.session_id = event.String("session_id");
    } else if (IsOneOf(type, {"", "end"})) {
      applyEnding(event, result);
    } else {
      if (type == "text") streamed += event.String("data");
      // Text and unknown events skip the reading of usage, cost and model below.
      return;
    }
    ReadMessagesUsage(event, result);
    // An event without a cost leaves the earlier figure in place.
    if (const double cost = event.Number("total_cost_usd"); cost > 0) result.cost_usd = cost;
    result.model = FirstNonEmpty({TopModel(event), result.model});
  });
  // The streamed pieces count only when no event gave the whole answer, so output cut off before
  // its end still yields the text so far.
  if (result.result.empty()) result.result = std::move(streamed);
  return result;
}

Strings GrokAgent::Activity(std::string_view text) const {
  const auto line = json::TryDecode<ActivityLine>(text);
  if (!line || line->type != "tool_call") return {};
  // The title stands in when the line names no tool. With neither, there is no activity to show.
  const std::string name = FirstNonEmpty({line->tool_name, line->title});
  return name.empty() ? Strings() : Strings{ToolLabel(name, line->input)};
}

}  // namespace orvane::agents
