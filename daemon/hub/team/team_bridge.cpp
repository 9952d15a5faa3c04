#include "hub/team/team_bridge.h"

#include "base/collections.h"
#include "rpc/status.h"
#include "session/data_dir.h"

namespace orvane::hub {
namespace {

constexpr Duration kRefreshLimit = 2s, kPollSlack = 10s;

// How a refusal reads for the agent: with its code in front, as the API writes it.
std::string withCode(const Error& error) {
  return fmt::format("{}: {}", rpc::CodeName(error.code().value_or(Code::kUnknown)), error.message());
}

bool isProjectSpace(std::string_view workspace_id) {
  const std::string_view id = Trim(workspace_id);
  return !id.empty() && id != session::kDefaultWorkspace;
}

// Carries out a window's request in `space`, the VM Space that it runs in, with the window as the caller.
void manage(const Context& ctx, team::Service& service, const std::string& space, const api::TeamManageRequest& request,
            api::TeamManageResponse& response) {
  const auto employee = [&] {
    if (!request.has_employee()) throw Error("employee payload is required");
    api::Employee copy = request.employee();
    copy.set_workspace_id(space);
    return copy;
  };
  switch (request.kind()) {
    case api::TEAM_MANAGE_REQUEST_KIND_LIST: {
      api::ListEmployeesRequest list;
      list.set_workspace_id(space);
      list.set_caller_session_id(request.session_id());
      *response.mutable_employees() = service.ListEmployees(ctx, list).employees();
      break;
    }
    case api::TEAM_MANAGE_REQUEST_KIND_GET: {
      api::GetEmployeeRequest get;
      get.set_id(request.employee_id());
      get.set_caller_session_id(request.session_id());
      *response.mutable_employee() = service.GetEmployee(ctx, get).employee();
      break;
    }
    case api::TEAM_MANAGE_REQUEST_KIND_CREATE: {
      api::SaveEmployeeRequest save;
      *save.mutable_employee() = employee();
      save.mutable_employee()->clear_id();
      save.set_initial_memory(request.initial_memory());
      save.set_caller_session_id(request.session_id());
      *response.mutable_employee() = service.SaveEmployee(ctx, save).employee();
      break;
    }
    case api::TEAM_MANAGE_REQUEST_KIND_UPDATE: {
      api::SaveEmployeeRequest save;
      *save.mutable_employee() = employee();
      save.mutable_employee()->set_id(request.employee_id());
      save.set_expected_updated_at_ms(request.expected_updated_at_ms());
      save.set_caller_session_id(request.session_id());
      *response.mutable_employee() = service.SaveEmployee(ctx, save).employee();
      break;
    }
    case api::TEAM_MANAGE_REQUEST_KIND_DELETE: {
      api::DeleteEmployeeRequest remove;
      remove.set_id(request.employee_id());
      remove.set_expected_updated_at_ms(request.expected_updated_at_ms());
      remove.set_caller_session_id(request.session_id());
      service.DeleteEmployee(ctx, remove);
      break;
    }
    default:
      response.set_error("unsupported team manage request kind");
  }
}

struct Worker {
  CancelScope scope;
  std::shared_ptr<Latch> done = std::make_shared<Latch>();
  explicit Worker(const Context& parent) : scope(parent) {}
};

}  // namespace

void TeamBridge::Run(const Context& ctx) {
  TaskGroup tasks(ctx);
  std::map<std::string, std::unique_ptr<Worker>> workers;
  while (!ctx.Done()) {
    std::erase_if(workers, [](const auto& entry) { return entry.second->done->IsSet(); });
    const auto active = activeNodes(ctx);
    std::erase_if(workers, [&](const auto& entry) {
      if (active.contains(entry.first)) return false;
      entry.second->scope.Cancel();
      return true;
    });
    for (const auto& [node_id, client] : active) {
      if (workers.contains(node_id)) continue;
      auto worker = std::make_unique<Worker>(tasks.context());
      tasks.Go("team bridge",
               [this, node_id, client, scope = worker->scope.context(), done = worker->done](const Context&) {
                 const Cleanup finished = [&] { done->Set(); };
                 poll(scope, node_id, *client);
               });
      workers.emplace(node_id, std::move(worker));
    }
    // A new VM's node joins the table before the VM is listed, and that join is all that wakes the loop: the table,
    // not the list, tells whether to look again.
    if (vms_ && core_.nodes.HasRemotes()) {
      wake_.Wait(ctx, Clock::Real(), kTeamBridgeReconcile);
    } else {
      wake_.Wait(ctx);
    }
  }
  for (auto& [node_id, worker] : workers) worker->scope.Cancel();
  tasks.Wait();
}

std::map<std::string, std::shared_ptr<node::Client>> TeamBridge::activeNodes(const Context& ctx) {
  std::map<std::string, std::shared_ptr<node::Client>> active;
  if (!vms_) return active;
  for (const TeamVms::Vm& vm : vms_->ListVms()) {
    const auto client = core_.nodes.Remote(vm.node_id);
    if (!client || client->Down()) continue;
    if (hasBridgedWindow(vm.node_id)) {
      active[vm.node_id] = client;
      continue;
    }
    if (!service_.HasOpenSegmentOnNode(vm.node_id)) continue;
    try {
      auto listed = client->ListSessions(ctx.WithTimeout(kRefreshLimit), {});
      core_.routes.ReplaceSessions(vm.node_id, *listed.mutable_sessions());
      if (hasBridgedWindow(vm.node_id)) active[vm.node_id] = client;
    } catch (const Error& error) {
      if (!ctx.Done()) core_.nodes.NoteFailure(vm.node_id, error);
    }
  }
  return active;
}

bool TeamBridge::hasBridgedWindow(const std::string& node_id) const {
  for (const api::Session& window : core_.routes.CachedSessions(node_id)) {
    if (window.state() != api::SESSION_STATE_RUNNING) continue;
    if (!window.employee_id().empty() || isProjectSpace(window.workspace_id())) return true;
  }
  return false;
}

// The node names the window that asked; the hub believes it only of a window that it knows on that very node.
bool TeamBridge::windowOf(const Context& ctx, const std::string& node_id, const std::string& window_id) {
  if (window_id.empty()) return false;
  if (core_.routes.NodeOfSession(window_id) == node_id) return true;
  const auto client = core_.nodes.Remote(node_id);
  if (!client) return false;
  Try([&] {
    auto listed = client->ListSessions(ctx.WithTimeout(kRefreshLimit), {});
    core_.routes.ReplaceSessions(node_id, *listed.mutable_sessions());
  });
  return core_.routes.NodeOfSession(window_id) == node_id;
}

void TeamBridge::poll(const Context& ctx, const std::string& node_id, node::Client& client) {
  api::SyncTeamRequestsRequest request;
  request.set_wait_ms(kTeamBridgeWaitMs);
  while (!ctx.Done() && !client.Down()) {
    api::SyncTeamRequestsResponse offered;
    try {
      offered =
          client.SyncTeamRequests(ctx.WithTimeout(std::chrono::milliseconds(kTeamBridgeWaitMs) + kPollSlack), request);
    } catch (const Error& error) {
      if (ctx.Done()) return;
      if (error.code() == Code::kUnimplemented) {
        log::Debug("team bridge: узел не поддерживает SyncTeamRequests", "node", node_id);
        const Latch never;
        never.Wait(ctx);  // it is not asked again while this worker lives
        return;
      }
      if (error.code() == Code::kDeadlineExceeded || error.code() == Code::kUnavailable) {
        core_.nodes.NoteFailure(node_id, error);
        return;
      }
      log::Warn("team bridge: ошибка SyncTeamRequests", "node", node_id, "err", error);
      ctx.Sleep(kTeamBridgeRetry);
      continue;
    }
    request.clear_responses();
    request.clear_manage_responses();
    for (const api::TeamHistoryRequest& asked : offered.requests()) {
      *request.add_responses() = ExecHistory(ctx, node_id, asked);
    }
    for (const api::TeamManageRequest& asked : offered.manage_requests()) {
      *request.add_manage_responses() = ExecManage(ctx, node_id, asked);
    }
  }
}

api::TeamHistoryResponse TeamBridge::ExecHistory(const Context& ctx, const std::string& node_id,
                                                 const api::TeamHistoryRequest& request) {
  api::TeamHistoryResponse response;
  response.set_request_id(request.request_id());
  response.set_session_id(request.session_id());
  const auto error = Try([&] {
    if (!windowOf(ctx, node_id, request.session_id())) {
      throw Error(Code::kPermissionDenied, "session does not belong to this employee");
    }
    switch (request.kind()) {
      case api::TEAM_HISTORY_REQUEST_KIND_SEARCH: {
        api::SearchEmployeeHistoryRequest search;
        search.set_employee_id(request.employee_id());
        search.set_query(request.query());
        search.set_limit(request.limit());
        search.set_caller_session_id(request.session_id());
        *response.mutable_hits() = service_.SearchEmployeeHistory(ctx, search).hits();
        break;
      }
      case api::TEAM_HISTORY_REQUEST_KIND_READ: {
        api::ReadEmployeeHistoryRequest read;
        read.set_employee_id(request.employee_id());
        read.set_around_offset(request.around_offset());
        read.set_before(request.before());
        read.set_after(request.after());
        read.set_caller_session_id(request.session_id());
        *response.mutable_lines() = service_.ReadEmployeeHistory(ctx, read).lines();
        break;
      }
      default:
        response.set_error("unsupported team history request kind");
    }
  });
  if (error) response.set_error(withCode(*error));
  return response;
}

api::TeamManageResponse TeamBridge::ExecManage(const Context& ctx, const std::string& node_id,
                                               const api::TeamManageRequest& request) {
  api::TeamManageResponse response;
  response.set_request_id(request.request_id());
  response.set_session_id(request.session_id());
  const auto vms = vms_ ? vms_->ListVms() : std::vector<TeamVms::Vm>();
  const TeamVms::Vm* vm = FindIf(vms, [&](const TeamVms::Vm& one) { return one.node_id == node_id; });
  if (!vm) {
    response.set_error("node is not a registered VM Space");
    return response;
  }
  const std::string space = Trimmed(request.workspace_id());
  if (space.empty() || space != vm->workspace_id) {
    response.set_error("workspace does not belong to this VM node");
    return response;
  }
  const auto error = Try([&] {
    if (!windowOf(ctx, node_id, request.session_id())) {
      throw Error(Code::kPermissionDenied, "caller session is not a live Orvane window");
    }
    manage(ctx, service_, space, request, response);
  });
  if (error) response.set_error(error->message());
  return response;
}

}  // namespace orvane::hub
