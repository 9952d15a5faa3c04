/*
 * Builds the command line and environment of an `opencode run`, and turns the JSON events it
 * prints back into a result. The tool level steers both halves of a run: argvAt picks the agent
 * from it, and envAt the permissions that go along in OPENCODE_PERMISSION. ParseHeadless takes the
 * events in order and holds the texts of one step until that step finishes, while Activity judges
 * a single line by itself and keeps no state.
 */
#include "agents/headless/activity.h"
#include "agents/headless/arguments.h"
#include "agents/headless/output.h"
#include "agents/opencode/opencode.h"
#include "agents/transcript/content.h"
#include "agents/transcript/counts.h"

namespace orvane::agents {
namespace {

constexpr std::string_view kSchemaNote =
    "\n\nReply with only one JSON object that matches this JSON Schema, with no text around it:\n";

struct Permission {
  // The map is sorted by key, so "*" stands before patterns that begin with a letter, such as "git
  // add*".
  std::map<std::string, std::string> bash = {{"*", "deny"}};
  std::string edit;

  void Fields(json::Fields& field) {
    field("bash", bash);
    // Left out when empty: only kRead sets it, and the other levels say nothing about edits.
    field("edit", edit, json::kOmitEmpty);
  }
};

// Takes the most telling text there is: the message, else the error's name, else a fixed text.
// Message "Overloaded" with statusCode 529 gives "Overloaded (status 529)"; a status of 0 is not
// shown.
std::string errorText(const OutputObject& error) {
  const OutputObject data = error["data"];
  const std::string text = FirstNonEmpty({Trim(data.String("message")), error.String("name"), "opencode error"});
  const int64_t status = data.Count("statusCode");
  return status == 0 ? text : fmt::format("{} (status {})", text, status);
}

// Adds to the totals, as a run may have several steps. Cache reads and writes count as input:
// input 10, read 30 and write 5 add 45.
void addStepUsage(const OutputObject& part, HeadlessResult& result) {
  const OutputObject tokens = part["tokens"], cache = tokens["cache"];
  result.cost_usd += part.Number("cost");
  result.input_tokens = Sum({result.input_tokens, tokens.Count("input"), cache.Count("read"), cache.Count("write")});
  result.output_tokens = Sum({result.output_tokens, tokens.Count("output"), tokens.Count("reasoning")});
}

struct ActivityLine {
  std::string type, tool;
  ToolInput input;

  void Fields(json::Fields& field) {
    field("type", type);
    Within(field, "part", [&](json::Fields& field) {
      field("tool", tool);
      Within(field, "state", [&](json::Fields& field) { field("input", input); });
    });
  }
};

}  // namespace

HeadlessCaps OpenCodeAgent::HeadlessCaps() const { return {}; }

Strings OpenCodeAgent::argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const {
  Strings args = {"run", "--format", "json", "--agent", level == ToolLevel::kRead ? "plan" : "build"};
  if (level == ToolLevel::kFull) args.push_back("--auto");
  AddOption(args, "-m", opts.model);
  AddOption(args, "-s", opts.resume);
  // The "--" ends the options, so a prompt that begins with a dash is not taken for one.
  Append(args,
         {"--", opts.schema_json.empty() ? prompt : fmt::format("{}{}{}", prompt, kSchemaNote, opts.schema_json)});
  return args;
}

Env OpenCodeAgent::envAt(ToolLevel level, const HeadlessTools& tools) const {
  if (level == ToolLevel::kFull) return {};
  Permission permission;
  Strings allowed = {"git status", "git diff"};
  if (level == ToolLevel::kRead) {
    Append(allowed, {"git log", "git show"});
    permission.edit = "deny";
  } else {
    Append(allowed, {"git add", "git commit"});
  }
  if (level == ToolLevel::kEditCommands) Append(allowed, tools.commands);
  // The trailing * lets arguments follow the command.
  for (const std::string& command : allowed) permission.bash[fmt::format("{}*", CommandPrefix(command))] = "allow";
  return {"OPENCODE_PERMISSION=" + json::Encode(permission)};
}

HeadlessResult OpenCodeAgent::ParseHeadless(std::string_view output) const {
  HeadlessResult result;
  Strings texts;  // of the current step
  ForEachJsonObject(output, [&](const OutputObject& event) {
    event.Override("sessionID", result.session_id);
    const std::string type = event.String("type");
    if (type == "text") {
      if (std::string text = event["part"].String("text"); !IsBlank(text)) texts.push_back(std::move(text));
    } else if (type == "error") {
      result.error = errorText(event["error"]);
    } else if (type == "step_start") {
      texts.clear();
    } else if (type == "step_finish") {
      // A step without text, say one that only calls tools, leaves the answer of an earlier step
      // in place.
      if (!texts.empty()) result.result = Join(texts, "\n");
      addStepUsage(event["part"], result);
    }
  });
  // For output that broke off before any step with text had finished.
  if (result.result.empty()) result.result = Join(texts, "\n");
  return result;
}

Strings OpenCodeAgent::Activity(std::string_view text) const {
  const auto line = json::TryDecode<ActivityLine>(text);
  if (!line || line->type != "tool_use" || line->tool.empty()) return {};
  return {ToolLabel(line->tool, line->input)};
}

}  // namespace orvane::agents
