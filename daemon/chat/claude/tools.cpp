/*
 * Describes a tool's use and its result as ToolCall events. StartedCall() gives the title, kind,
 * input and a preview of the effect; FinishedCall() gives the status and output under the same id.
 * Shell commands are shown as terminals and file edits as diffs, with any text that these do not
 * cover placed beside them.
 */
#include "chat/claude/tools.h"

#include "agents/agent.h"
#include "chat/claude/diffs.h"
#include "chat/tool_content.h"

namespace orvane::chat::claude {
namespace {

using json::Object;

constexpr size_t kInputSummaryBytes = 4 * KiB;

// "NotebookEdit" is absent although its kind is "edit", so its result is shown as plain text.
bool editsFile(const ToolUse& use) { return IsOneOf(use.name, {"Edit", "Write", "MultiEdit"}); }

struct ExitLine {
  int64_t code;
  std::string_view rest;
};

// Of a text that begins "[Error: ]Exit code 2".
std::optional<ExitLine> exitLine(std::string_view text) {
  // "Error: Exit code 2\nboom" gives code 2 and the rest "boom". Without a number after the lead
  // there is no exit line.
  constexpr std::string_view kLead = "Exit code ";
  text = TrimPrefix(text, "Error: ");
  if (!text.starts_with(kLead)) return std::nullopt;
  const Halves halves = Cut(text.substr(kLead.size()), "\n");
  const auto code = ParseInt(Trim(halves.before));
  return code ? std::optional(ExitLine{*code, halves.after}) : std::nullopt;
}

// These two fill in the terminal, and return what is to be said beside it.
std::string_view readShellRecord(const ToolResult& result, Terminal& terminal) {
  const std::string& errors = result.details["stderr"].AsString();
  terminal.output = result.details["stdout"].AsString();
  // Keeps the first line of stderr from running on from an unfinished last line of stdout.
  if (!errors.empty() && !terminal.output.empty() && !terminal.output.ends_with('\n')) terminal.output += '\n';
  terminal.output += errors;
  terminal.exited = !result.details["interrupted"].AsBool();
  if (!terminal.exited) return "Interrupted";
  if (!result.is_error) return "";
  const auto exit = exitLine(result.text);
  // A failure without an exit code is explained by its text, shown beside the terminal.
  // `exit_code` is set only when the text names one.
  if (!exit) return result.text;
  terminal.exit_code = exit->code;
  return "";
}

std::string_view readShellText(const ToolResult& result, Terminal& terminal) {
  // Details that are a plain string are preferred to the result's text.
  const std::string& text = result.details.AsString().empty() ? result.text : result.details.AsString();
  const auto exit = exitLine(text);
  // The command gave no exit code, so the terminal is left without output and not marked as
  // exited.
  if (!exit && result.is_error) return text;
  terminal.output = exit ? exit->rest : text;
  // Without an exit line the result is known here to be no error, so the code is 0.
  terminal.exit_code = exit ? exit->code : 0;
  terminal.exited = true;
  return "";
}

std::vector<ToolContent> resultContents(const ToolUse& use, const ToolResult& result) {
  std::vector<ToolContent> contents;
  // Starts as the whole result text, which the branches below replace or clear when something else
  // already shows it. It views `result`, so moving the terminal away does not affect it.
  std::string_view remark = result.text;
  if (use.name == "Bash") {
    Terminal terminal{use.input["command"].AsString()};
    remark = result.details.is_object() ? readShellRecord(result, terminal) : readShellText(result, terminal);
    contents.push_back(TerminalContent(std::move(terminal)));
  } else if (editsFile(use)) {
    if (!result.is_error) contents = AppliedDiffs(use, result.details);
    // A failed edit, or one whose details yield no diff, falls back on what the input asked for.
    if (contents.empty()) contents = IntendedDiffs(use);
    // The text of a failed edit is kept, since it tells why the diff was not applied.
    if (!result.is_error && !contents.empty()) remark = "";
  }
  if (!remark.empty()) contents.push_back(TextContent(remark));
  return contents;
}

}  // namespace

std::string ToolKind(std::string_view name) {
  if (IsOneOf(name, {"Bash", "BashOutput", "KillBash", "KillShell"})) return "execute";
  if (IsOneOf(name, {"Read", "NotebookRead"})) return "read";
  if (IsOneOf(name, {"Edit", "MultiEdit", "Write", "NotebookEdit"})) return "edit";
  if (IsOneOf(name, {"Glob", "Grep", "LS", "ToolSearch"})) return "search";
  if (IsOneOf(name, {"WebFetch", "WebSearch"})) return "fetch";
  if (IsOneOf(name, {"TodoWrite", "ExitPlanMode", "EnterPlanMode"})) return "think";
  return "other";
}

std::string ToolTitle(const ToolUse& use) {
  // Dresses the use up as a transcript line with a single tool call, so that the agent's own
  // activity parser can label it.
  const Object block = {{"type", "tool_use"}, {"name", use.name}, {"input", use.input.AsObject()}};
  const Object line = {{"type", "assistant"}, {"message", Object{{"content", json::Array{block}}}}};
  const Strings labels = agents::ByBin("claude")->As<agents::ActivityParser>()->Activity(json::Encode(line));
  // Anything but exactly one non-empty label falls back on the tool's name.
  return labels.size() == 1 && !labels[0].empty() ? labels[0] : use.name;
}

ToolCall StartedCall(std::string id, const ToolUse& use) {
  ToolCall call{std::move(id), ToolTitle(use), ToolKind(use.name), "in_progress"};
  const std::string path = FirstNonEmpty(
      {use.input["file_path"].AsString(), use.input["notebook_path"].AsString(), use.input["path"].AsString()});
  if (!path.empty()) call.locations = {path};
  if (HasInput(use.input)) {
    // The summary is cut to 4096 bytes, while `raw_input` is made from the input separately.
    call.input_summary = EllipsizeBytes(json::Encode(use.input, json::kPlain), kInputSummaryBytes);
    call.raw_input = RawInputText(use.input);
  }
  if (const std::string& command = use.input["command"].AsString(); use.name == "Bash" && !command.empty()) {
    call.contents = {TerminalContent({command})};
  } else {
    call.contents = IntendedDiffs(use);
  }
  return call;
}

ToolCall FinishedCall(std::string id, const ToolUse& use, const ToolResult& result) {
  // Title, kind and input are left out; the id ties this update to the started call that has them.
  ToolCall call{.tool_call_id = std::move(id), .status = result.is_error ? "failed" : "completed"};
  call.content = CapOutput(result.text, &call.truncated);
  call.contents = resultContents(use, result);
  return call;
}

}  // namespace orvane::chat::claude
