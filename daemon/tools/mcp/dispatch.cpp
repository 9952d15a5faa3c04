/*
 * Runs one tool call: finds the handler by name, checks that the window is offered the tool,
 * decodes the JSON arguments and wraps the outcome as MCP content. CallMcpTool packs its
 * parameters into a Call, and each handler takes from it the arguments it needs and passes them to
 * the operation behind the tool. Handlers report failure by throwing, and CallMcpTool turns that
 * into a result marked isError, so the agent reads the message as the tool's answer.
 */
#include "tools/mcp/dispatch.h"

#include "base/collections.h"
#include "session/notes.h"
#include "tools/automation/proposals.h"
#include "tools/automation/reports.h"
#include "tools/automation/run.h"
#include "tools/automation/status.h"
#include "tools/mcp/catalogue.h"
#include "tools/teammates/history.h"
#include "tools/teammates/teammates.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

// Within the time that grok itself allows a tool call.
constexpr std::chrono::seconds kLongestRunWaitInGrok = 95min;

// A record whose fields are listed where it is read.
struct AdHoc {
  // A callable member under this name lets json::DecodeInto use the record just as it uses a
  // struct with a Fields method.
  std::function<void(json::Fields&)> Fields;
};

// Holds references to CallMcpTool's parameters, so it must not be kept beyond that call.
struct Call {
  // Only the arguments' JSON types are enforced; the bounds in the schemas are advice.
  void Decode(std::function<void(json::Fields&)> fields) const {
    AdHoc record{std::move(fields)};
    // A call without arguments leaves the targets at their defaults; a handler that insists on a
    // value has to check for it.
    if (arguments.is_null()) return;
    if (const auto error = json::DecodeInto(arguments.text, record)) throw error->Wrap("arguments");
  }

  // Parses the arguments anew for the one field. A missing field gives T{}, such as "" or 0; ask
  // for a std::optional where that must differ from a value really given.
  template <class T = std::string>
  T Argument(std::string_view name) const {
    T value{};
    Decode([&](json::Fields& field) { field(name, value); });
    return value;
  }

  const Context& ctx;
  const AutomationCtx& tool;
  const json::Raw& arguments;
  const ProgressFunc& progress;
};

ProposeInput proposeInputOf(const Call& call) {
  ProposeInput input;
  // The nested record writes straight into input.schedule through its reference, so nothing needs
  // copying after the decode. It has to outlive the Decode call below, which refers to it.
  AdHoc schedule{[&](json::Fields& field) {
    field("daily_at", input.schedule.daily);
    field("weekdays", input.schedule.weekdays);
    field("at", input.schedule.at);
    field("every_hours", input.schedule.every_hours);
  }};
  call.Decode([&](json::Fields& field) {
    field("name", input.name);
    field("prompt", input.prompt);
    field("agent", input.agent);
    field("mode", input.mode);
    field("schedule", schedule);
    field("spec", input.spec);
  });
  return input;
}

uint32_t requiredRevision(const Call& call) {
  // The optional keeps revision 0, which the schema allows, apart from a revision that was left
  // out.
  if (const auto revision = call.Argument<std::optional<uint32_t>>("revision")) return *revision;
  throw Error("revision is required: read it with automation_get");
}

// A result that says nothing changed is the tool's error, so that the agent does not take it for done.
std::string textOf(const auto& result) {
  if (result.refused()) throw Error(result.Text());
  return result.Text();
}

std::string automationPropose(const Call& call) { return textOf(Propose(call.ctx, call.tool, proposeInputOf(call))); }

std::string automationGet(const Call& call) { return Get(call.ctx, call.tool, call.Argument("automation_id")).Text(); }

std::string automationUpdate(const Call& call) {
  const ProposeInput input = proposeInputOf(call);
  return textOf(Update(call.ctx, call.tool, call.Argument("automation_id"), requiredRevision(call), input));
}

std::string automationDelete(const Call& call) {
  return textOf(Delete(call.ctx, call.tool, call.Argument("automation_id"), requiredRevision(call)));
}

std::string automationList(const Call& call) { return List(call.ctx, call.tool).Text(); }

std::string automationStatus(const Call& call) { return Status(call.ctx, call.tool, call.Argument("id")).Text(); }

std::string automationRuns(const Call& call) {
  return Runs(call.ctx, call.tool, call.Argument("automation_id")).Text();
}

std::string automationResult(const Call& call) { return Result(call.ctx, call.tool, call.Argument("run_id")).Text(); }

std::string automationRun(const Call& call) {
  const int64_t cap = (call.tool.window_agent == "grok" ? kLongestRunWaitInGrok : kLongestRunWait).count();
  // A missing wait becomes the cap, while an explicit 0 stays 0 and returns as soon as the run
  // starts. In grok the cap is 95 minutes, or 5700 seconds, so 10000 is cut to 5700 and -5 is
  // raised to 0.
  const int64_t wait = call.Argument<std::optional<int64_t>>("wait").value_or(cap);
  const RunInput input{call.Argument("automation_id"), call.Argument<TextMap>("inputs"),
                       std::chrono::seconds(std::clamp<int64_t>(wait, 0, cap)), call.progress};
  return textOf(Run(call.ctx, call.tool, input));
}

// An empty text clears the status line; a call that gives none at all may have lost it, and changes nothing.
std::string windowCheckpoint(const Call& call) {
  const auto given = call.Argument<std::optional<std::string>>("text");
  if (!given) throw Error("text is required: one short line, or an empty text to clear the status");
  const std::string& text = *given;
  // Checked before the files are touched, since the status line is stored under the window's
  // session id.
  if (!call.tool.InWindow()) throw Error(ErrNotInWindow);
  // Must be read before the write below, which would otherwise replace the text to be reported as
  // the previous one.
  const std::string previous = session::ReadCheckpoint(call.tool.data_dir, call.tool.session_id).text;
  session::WriteCheckpoint(call.tool.data_dir, call.tool.session_id, text);
  return IsBlank(text) ? "Status cleared." : "Status set." + Mention(" Previous: ", previous);
}

std::string teamList(const Call& call) { return TeamList(call.ctx, call.tool).Text(); }

std::string teamGet(const Call& call) { return TeamGet(call.ctx, call.tool, call.Argument("employee_id")).Text(); }

// Shared by create and update. The input type is a template parameter, so each one's own member
// types decide what a field that was left out looks like.
void decodeProfile(const Call& call, auto& input) {
  call.Decode([&](json::Fields& field) {
    field("name", input.name);
    field("role", input.role);
    field("job_description", input.job_description);
    field("agent", input.agent);
    field("color", input.color);
    field("chat_settings", input.chat_settings);
  });
}

std::string teamCreate(const Call& call) {
  TeamCreateInput input{.initial_memory = call.Argument("initial_memory")};
  decodeProfile(call, input);
  return TeamCreate(call.ctx, call.tool, input).Text();
}

std::string teamUpdate(const Call& call) {
  // A missing timestamp is passed on as 0, the same as in teamDelete.
  TeamUpdateInput input{call.Argument("employee_id"), call.Argument<int64_t>("expected_updated_at_ms")};
  decodeProfile(call, input);
  return TeamUpdate(call.ctx, call.tool, input).Text();
}

std::string teamDelete(const Call& call) {
  return TeamDelete(call.ctx, call.tool, call.Argument("employee_id"), call.Argument<int64_t>("expected_updated_at_ms"))
      .Text();
}

std::string searchMyHistory(const Call& call) {
  return SearchMyHistory(call.ctx, call.tool, call.Argument("query"), call.Argument<uint32_t>("limit"));
}

std::string readMyHistory(const Call& call) {
  return ReadMyHistory(call.ctx, call.tool, call.Argument<int64_t>("around"), call.Argument<uint32_t>("before"),
                       call.Argument<uint32_t>("after"));
}

struct Handler {
  std::string_view name;
  std::string (*run)(const Call&);
};
// The names must match those in the catalogue. A handler without a definition there is never
// offered, and a definition without a handler here cannot run; both end as nullopt in CallMcpTool.
constexpr Handler kHandlers[] = {
    {"automation_propose", automationPropose},
    {"automation_get", automationGet},
    {"automation_update", automationUpdate},
    {"automation_delete", automationDelete},
    {"automation_list", automationList},
    {"automation_status", automationStatus},
    {"window_checkpoint", windowCheckpoint},
    {"automation_runs", automationRuns},
    {"automation_result", automationResult},
    {"automation_run", automationRun},
    {"team_list", teamList},
    {"team_get", teamGet},
    {"team_create", teamCreate},
    {"team_update", teamUpdate},
    {"team_delete", teamDelete},
    {"search_my_history", searchMyHistory},
    {"read_my_history", readMyHistory},
};

// Builds the window's list afresh for each call, so the check follows the same conditions as the
// list that the agent was shown.
bool offered(const AutomationCtx& tool, std::string_view name) {
  return std::ranges::any_of(McpToolsFor(tool),
                             [&](const json::Value& definition) { return definition["name"] == name; });
}

}  // namespace

// Goes by the name alone and does not tell whether the window is offered the tool.
bool IsAsynchronousTool(std::string_view name) { return IsOneOf(name, {"automation_run", "automation_result"}); }

// An unknown tool and one that the window is not offered both give nullopt, so the caller cannot
// tell them apart. A tool that ran and failed gives a result instead.
std::optional<json::Value> CallMcpTool(const Context& ctx, const AutomationCtx& tool, std::string_view name,
                                       const json::Raw& arguments, const ProgressFunc& progress) {
  const Handler* handler = FindIf(kHandlers, [&](const Handler& handler) { return handler.name == name; });
  if (!handler || !offered(tool, name)) return std::nullopt;
  std::string text;
  const auto error = Try([&] { text = handler->run({ctx, tool, arguments, progress}); });
  json::Value result;
  // On failure the error's message takes the place of the text, so the content has exactly one
  // text item either way.
  result.Set("content", json::Array{json::Object{{"type", "text"}, {"text", error ? error->message() : text}}});
  if (error) result.Set("isError", true);
  return result;
}

}  // namespace orvane::tools
