/*
 * Turns each teammate operation into a `TeamRequestFile`, sends it with AskTeam and wraps the
 * answer in a result. No state is kept between calls. Listing, reading, creating and deleting take
 * one exchange; an update takes two, since it reads the teammate first and then sends it back
 * whole with the changes merged in. Inside a window no Space is looked up here; outside one,
 * HubClient finds it where the call needs it.
 */
#include "tools/teammates/teammates.h"

#include "base/collections.h"
#include "tools/hub_client.h"
#include "tools/teammates/route.h"

namespace orvane::tools {
namespace {

std::string requireID(std::string_view id) {
  if (IsBlank(id)) throw Error("employee_id is required");
  return Trimmed(id);
}

// Counts bytes, not characters; a text of exactly `max_bytes` passes.
void checkSize(std::string_view name, std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) throw Error("{} exceeds {} bytes", name, max_bytes);
}

// Only the last part of a path is compared, so "/opt/bin/grok" counts as "grok".
bool supported(const std::string& agent) { return Has(kTeamSupportedAgents, BaseName(agent)); }

// Returns the trimmed name with its path: the base name serves for the check alone.
std::string requireSupported(std::string_view named) {
  const std::string agent = Trimmed(named);
  if (supported(agent)) return agent;
  throw Error("unsupported team agent {} (supported: {})", Quote(agent), Join(kTeamSupportedAgents, ", "));
}

// Empty leaves the choice to the hub, which knows the window.
std::string resolveDefaultTeamAgent(const AutomationCtx& tool, std::string_view named) {
  // An agent that the caller names is never replaced by a guess; an unsupported one throws.
  if (!IsBlank(named)) return requireSupported(named);
  // The window's own agent goes before the environment's hint. In a window whose agent is "codex",
  // the guess is unsupported and the result is empty; outside a window the same guess ends as
  // "claude".
  const std::string guess = FirstNonEmpty({Trim(tool.window_agent), tool.Getenv("CLAUDECODE").empty() ? "" : "claude"});
  if (supported(guess)) return guess;
  return tool.InWindow() ? "" : "claude";
}

// Empty for the Personal Team, and where the hub takes the Space from the window.
std::string spaceForNew(const Context& ctx, const AutomationCtx& tool, bool personal) {
  if (tool.InWindow() && personal) throw Error("cannot create a Personal teammate from inside a Space window");
  if (tool.InWindow() || personal) return "";
  try {
    return HubClient(tool).Space(ctx);
  } catch (const Error& error) {
    throw error.WithMessage(error.message() + " (or pass --personal for a Personal teammate)");
  }
}

// Taken by value so that the employee can be moved out of the answer.
TeamEmployeeView employeeOf(TeamResponseFile response) {
  if (!response.employee) throw Error("Orvane returned an empty teammate response");
  return {std::move(*response.employee)};
}

// The request carries the whole teammate, not a difference, so whatever the input leaves out is
// copied from `current`. A value that is present but empty does replace: a role of "" clears the
// role. Without an expected time, the one just read is sent, which ties the write to the version
// that was merged.
TeamRequestFile updateOf(const TeamEmployeeFile& current, const TeamUpdateInput& input) {
  if (input.job_description) checkSize("job_description", *input.job_description, kMaxTeamJobDescBytes);
  return {
      .kind = "team_update",
      .target_employee_id = current.id,
      .name = input.name ? Trimmed(*input.name) : current.name,
      .role = input.role ? Trimmed(*input.role) : current.role,
      .color = input.color ? Trimmed(*input.color) : current.color,
      .avatar = current.avatar,
      .agent = input.agent ? requireSupported(*input.agent) : current.agent,
      .job_description = input.job_description.value_or(current.job_description),
      .chat_settings = input.chat_settings.value_or(current.chat_settings),
      .expected_updated_at_ms = input.expected_updated_at_ms > 0 ? input.expected_updated_at_ms : current.updated_at_ms,
  };
}

}  // namespace

TeamListResult TeamList(const Context& ctx, const AutomationCtx& tool, TeamScope scope) {
  // Only this scope outside a window needs the lookup; for kAll and kPersonal the Space stays
  // empty.
  const std::string space = !tool.InWindow() && scope == TeamScope::kSpace ? HubClient(tool).Space(ctx) : "";
  const bool personal_only = !tool.InWindow() && scope == TeamScope::kPersonal;
  TeamListResult result;
  // The loop's range is a member of the returned temporary, which keeps the whole answer alive, so
  // its employees can be moved from.
  for (TeamEmployeeFile& employee : AskTeam(ctx, tool, {.kind = "team_list"}, space).employees) {
    // The request has no field for the scope, so the Personal Team is picked out here, by its
    // empty Space.
    if (personal_only && !employee.workspace_id.empty()) continue;
    // The long parts are left to TeamGet.
    employee.job_description.clear();
    employee.chat_settings.clear();
    result.employees.push_back({std::move(employee)});
  }
  return result;
}

TeamGetResult TeamGet(const Context& ctx, const AutomationCtx& tool, std::string_view id) {
  return {employeeOf(AskTeam(ctx, tool, {.kind = "team_get", .target_employee_id = requireID(id)}))};
}

TeamSaveResult TeamCreate(const Context& ctx, const AutomationCtx& tool, const TeamCreateInput& input) {
  if (IsBlank(input.name)) throw Error("name is required");
  if (IsBlank(input.job_description)) throw Error("job_description is required");
  checkSize("job_description", input.job_description, kMaxTeamJobDescBytes);
  checkSize("initial_memory", input.initial_memory, kMaxTeamInitMemBytes);
  const TeamRequestFile request{
      .kind = "team_create",
      .name = Trimmed(input.name),
      .role = Trimmed(input.role),
      .color = Trimmed(input.color),
      .agent = resolveDefaultTeamAgent(tool, input.agent),
      .job_description = input.job_description,
      .chat_settings = input.chat_settings,
      .initial_memory = input.initial_memory,
  };
  // The Space is looked up last, so a bad name, size or agent is reported without it.
  return {.created = true, .employee = employeeOf(AskTeam(ctx, tool, request, spaceForNew(ctx, tool, input.personal)))};
}

TeamSaveResult TeamUpdate(const Context& ctx, const AutomationCtx& tool, const TeamUpdateInput& input) {
  const std::string id = requireID(input.employee_id);
  // An expected time alone is no change, and is refused before the first exchange.
  if (!input.name && !input.role && !input.job_description && !input.agent && !input.color && !input.chat_settings) {
    throw Error("provide at least one field to update (name, role, job_description, agent, color, chat_settings)");
  }
  const auto current = AskTeam(ctx, tool, {.kind = "team_get", .target_employee_id = id}).employee;
  if (!current) throw Error("teammate {} not found", id);
  // The teammate's own Space goes along, so that outside a window the write is made where the
  // teammate was found; it is empty for a Personal one.
  return {.employee = employeeOf(AskTeam(ctx, tool, updateOf(*current, input), current->workspace_id))};
}

TeamDeleteResult TeamDelete(const Context& ctx, const AutomationCtx& tool, std::string_view id,
                            int64_t expected_updated_at_ms) {
  const std::string target = requireID(id);
  // The answer is not looked at, since a refusal is thrown. A time of 0 goes out as it is, with no
  // read before it as in TeamUpdate.
  AskTeam(ctx, tool,
          {.kind = "team_delete", .target_employee_id = target, .expected_updated_at_ms = expected_updated_at_ms});
  return {target};
}

}  // namespace orvane::tools
