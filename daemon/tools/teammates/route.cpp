/*
 * Carries teammate and history requests to the hub by one of two routes and returns the same kind
 * of response from both. A window that uses the file bridge writes a request file and waits for
 * the answer file; otherwise the request becomes a call of TeamService. AskHistory and AskTeam
 * choose the route, and AskTeam first checks that a window may manage teammates. Failures are
 * thrown as errors.
 */
#include "tools/teammates/route.h"

#include "korvel/v0/team.rpc.h"
#include "tools/hub_client.h"

namespace orvane::tools {
namespace {

using Team = rpc::TeamServiceClient;

// Handed to TakeAnswer as its polling interval, so an answer may be noticed about this much later
// than it was written.
constexpr Duration kTeamBridgePoll = 50ms;

TeamResponseFile callTeamBridgeFile(const Context& ctx, const AutomationCtx& tool, const TeamRequestFile& request) {
  // Checked before anything is written, so that an oversized query leaves no request file behind.
  if (request.query.size() > kMaxTeamQueryBytes) throw Error("query is larger than {} bytes", kMaxTeamQueryBytes);
  // AskHistory comes here without checking this, and the request folder belongs to a window.
  if (!tool.InWindow()) throw Error(ErrNotInWindow);
  const RequestFolder folder = tool.ReqDir(kTeamRequests);
  const std::string id = tool.Send(folder, request, kTeamRequest);
  auto response = tool.TakeAnswer<TeamResponseFile>(ctx, folder, id, kTeamResponse, kTeamBridgePoll);
  // The other side reports a failure inside its answer; thrown here, it reaches the caller like a
  // failed call on the other route.
  if (!response.error.empty()) throw Error(response.error);
  return response;
}

// The same requests as calls of TeamService.
class HubRoute {
 public:
  // Keeps references to all three arguments, so it must not outlive the call that made it.
  HubRoute(const Context& ctx, const AutomationCtx& tool, const TeamRequestFile& asked)
      : ctx_(ctx), tool_(tool), asked_(asked), hub_(tool) {}

  TeamResponseFile Search() const {
    auto request = fromCaller<api::SearchEmployeeHistoryRequest>();
    // Taken from the window and not from the request, so an agent cannot ask for another
    // employee's history by its arguments.
    request.set_employee_id(tool_.employee_id);
    request.set_query(asked_.query);
    request.set_limit(asked_.limit);
    return {.hits = FilesOf<TeamHistoryHitFile>(hub_.CallPlainly(ctx_, &Team::SearchEmployeeHistory, request).hits())};
  }

  TeamResponseFile Read() const {
    auto request = fromCaller<api::ReadEmployeeHistoryRequest>();
    request.set_employee_id(tool_.employee_id);
    request.set_around_offset(asked_.around_offset);
    request.set_before(asked_.before);
    request.set_after(asked_.after);
    return {.lines = FilesOf<TeamHistoryLineFile>(hub_.CallPlainly(ctx_, &Team::ReadEmployeeHistory, request).lines())};
  }

  TeamResponseFile List(const std::string& workspace_id) const {
    auto request = fromCaller<api::ListEmployeesRequest>();
    request.set_workspace_id(workspace_id);
    return {.employees = FilesOf<TeamEmployeeFile>(hub_.Call(ctx_, &Team::ListEmployees, request).employees())};
  }

  TeamResponseFile Get() const {
    auto request = fromCaller<api::GetEmployeeRequest>();
    request.set_id(asked_.target_employee_id);
    return employeeOf(hub_.Call(ctx_, &Team::GetEmployee, request));
  }

  TeamResponseFile Save(const std::string& workspace_id) const {
    auto request = fromCaller<api::SaveEmployeeRequest>();
    *request.mutable_employee() = asked_.Profile();
    // The id and the workspace are set after the profile is copied in, because the copy replaces
    // the whole employee.
    request.mutable_employee()->set_id(asked_.target_employee_id);
    request.mutable_employee()->set_workspace_id(workspace_id);
    // Lets the hub compare it with the stored time and notice a change made in between.
    request.set_expected_updated_at_ms(asked_.expected_updated_at_ms);
    request.set_initial_memory(asked_.initial_memory);
    return employeeOf(hub_.Call(ctx_, &Team::SaveEmployee, request));
  }

  TeamResponseFile Delete() const {
    auto request = fromCaller<api::DeleteEmployeeRequest>();
    request.set_id(asked_.target_employee_id);
    request.set_expected_updated_at_ms(asked_.expected_updated_at_ms);
    hub_.Call(ctx_, &Team::DeleteEmployee, request);
    return {};
  }

 private:
  template <class Request>
  Request fromCaller() const {
    // Outside a window there is no session to name, and the field stays unset.
    Request request;
    if (tool_.InWindow()) request.set_caller_session_id(tool_.session_id);
    return request;
  }

  static TeamResponseFile employeeOf(const auto& response) {
    // Without an employee the response stays empty instead of holding a record made of defaults.
    if (!response.has_employee()) return {};
    return {.employee = TeamEmployeeFile::Of(response.employee())};
  }

  const Context& ctx_;
  const AutomationCtx& tool_;
  const TeamRequestFile& asked_;
  const HubClient hub_;
};

}  // namespace

TeamResponseFile AskHistory(const Context& ctx, const AutomationCtx& tool, const TeamRequestFile& request) {
  if (tool.UseFileTeamBridge()) return callTeamBridgeFile(ctx, tool, request);
  const HubRoute hub(ctx, tool, request);
  // Any kind other than "search" is taken as a read.
  return request.kind == "search" ? hub.Search() : hub.Read();
}

TeamResponseFile AskTeam(const Context& ctx, const AutomationCtx& tool, const TeamRequestFile& request,
                         const std::string& workspace_id) {
  // These checks come before either route is chosen, so they hold for both. Outside a window they
  // do not apply.
  if (tool.InWindow()) {
    tool.CheckWindow();
    if (!IsProjectSpace(tool.workspace_id)) throw Error("this window is not inside a project Space");
    if (tool.UseFileTeamBridge()) return callTeamBridgeFile(ctx, tool, request);
  }
  const HubRoute hub(ctx, tool, request);
  // A window sends no workspace id, whatever the caller passed, and is known by its session id
  // instead; elsewhere the caller's choice counts.
  const std::string space = tool.InWindow() ? "" : workspace_id;
  if (request.kind == "team_list") return hub.List(space);
  if (request.kind == "team_get") return hub.Get();
  // What is left is taken as a save, whether it creates or updates, so a new kind needs its own
  // branch before this line.
  return request.kind == "team_delete" ? hub.Delete() : hub.Save(space);
}

}  // namespace orvane::tools
