#include "hub/session_front.h"

#include "hub/bridges/staging.h"

namespace orvane::hub {

api::CreateSessionResponse SessionFront::CreateSession(const Context& ctx, const api::CreateSessionRequest& request) {
  if (request.has_employee()) {
    throw Error(Code::kPermissionDenied, "internal: employee sessions are created via TeamService");
  }
  if (!request.node_id().empty()) return bridges_.twins.Create(ctx, request);
  const Route route = core_.routes.ForWorkspace(ctx, request.workspace_id());
  auto response = route.Call(&Node::CreateSession, ctx, request);
  if (!core_.routes.RememberSession(route.id, *response.mutable_session())) {
    throw Routes::NotItsOwn(route.id, "window", response.session().id());
  }
  core_.Tell(&Feature::NodeUsed, route);
  core_.Tell(&Feature::WindowsChanged, route);
  return response;
}

void SessionFront::AttachSession(const Context& ctx, const api::AttachSessionRequest& request,
                                 rpc::Stream<api::OutputChunk>& out) {
  use(ctx, request.session_id()).Call(&Node::AttachSession, ctx, request, out);
}

api::SendInputResponse SessionFront::SendInput(const Context& ctx, const api::SendInputRequest& request) {
  return core_.ToWindow(&Node::SendInput, ctx, request);
}

api::ResizeSessionResponse SessionFront::ResizeSession(const Context& ctx, const api::ResizeSessionRequest& request) {
  return core_.ToWindow(&Node::ResizeSession, ctx, request);
}

api::KillSessionResponse SessionFront::KillSession(const Context& ctx, const api::KillSessionRequest& request) {
  LogClientKill("hub: KillSession", "session", request.session_id(), "signal", request.signal());
  const Route route = core_.routes.ForSession(ctx, request.session_id());
  auto response = route.Call(&Node::KillSession, ctx, request);
  core_.routes.ForgetSession(request.session_id());
  core_.Tell(&Feature::WindowsChanged, route);
  return response;
}

api::ListSessionsResponse SessionFront::ListSessions(const Context& ctx, const api::ListSessionsRequest& request) {
  auto response = request.workspace_id().empty() ? listAll(ctx) : listOfSpace(ctx, request);
  bridges_.forwards.Mark(*response.mutable_sessions());
  return response;
}

// A remote node that has not answered within the listing's bound, or cannot be reached, is shown as last seen, as in a
// listing of all Spaces; what it answers otherwise, refusals included, is passed on.
api::ListSessionsResponse SessionFront::listOfSpace(const Context& ctx, const api::ListSessionsRequest& request) {
  const Route route = core_.routes.ForWorkspace(ctx, request.workspace_id());
  const auto client = route.is_local() ? nullptr : core_.nodes.Remote(route.id);
  if (!client && !route.absent) {
    auto response = route.Call(&Node::ListSessions, ctx, request);
    core_.routes.RememberSessions(route.id, *response.mutable_sessions());
    return response;
  }
  // A node that is expected but not in the table answers with what was kept of it.
  auto [id, windows, error] = client ? core_.routes.ListRemoteSessions(ctx, {route.id, client}, request.workspace_id())
                                     : NodeResult<Sessions>{.id = route.id, .error = route.Missing()};
  if (error && error->code() != Code::kUnavailable && error->code() != Code::kDeadlineExceeded) {
    throw error->Wrap("node {}", route.id);
  }
  if (error) {
    log::Debug("hub: узел не ответил на ListSessions", "node", route.id, "err", *error);
    windows.Clear();
    for (api::Session& window : core_.routes.CachedSessions(route.id)) {
      if (window.workspace_id() == request.workspace_id()) *windows.Add() = std::move(window);
    }
  } else {
    // One that the node lists in a Space that is another's has been left in none.
    const auto others = std::ranges::remove_if(
        windows, [&](const api::Session& window) { return window.workspace_id() != request.workspace_id(); });
    windows.erase(others.begin(), others.end());
    for (api::Session& window : windows) window.set_node_id(route.id);
  }
  api::ListSessionsResponse response;
  *response.mutable_sessions() = std::move(windows);
  response.mutable_sessions()->MergeFrom(bridges_.twins.List(ctx, request.workspace_id()));
  return response;
}

api::ListSessionsResponse SessionFront::listAll(const Context& ctx) {
  auto response = core_.nodes.Local().node->ListSessions(ctx, {});
  std::ranges::for_each(*response.mutable_sessions(), TwinView);
  for (auto& [id, windows, error] : core_.routes.ListRemoteSessions(ctx)) {
    if (error) {
      log::Debug("hub: узел не ответил на ListSessions", "node", id, "err", *error);
      windows = core_.routes.CachedSessions(id);
    } else {
      core_.routes.ReplaceSessions(id, windows);
    }
    response.mutable_sessions()->MergeFrom(windows);
  }
  for (const std::string& id : core_.routes.AbsentNodes()) {
    response.mutable_sessions()->MergeFrom(core_.routes.CachedSessions(id));
  }
  return response;
}

api::SearchScrollbackResponse SessionFront::SearchScrollback(const Context& ctx,
                                                             const api::SearchScrollbackRequest& request) {
  return core_.ToWindow(&Node::SearchScrollback, ctx, request);
}

api::SetSessionNoteResponse SessionFront::SetSessionNote(const Context& ctx,
                                                         const api::SetSessionNoteRequest& request) {
  return core_.ToWindow(&Node::SetSessionNote, ctx, request);
}

void SessionFront::AttachChat(const Context& ctx, const api::AttachChatRequest& request,
                              rpc::Stream<api::ChatEvent>& out) {
  use(ctx, request.session_id()).Call(&Node::AttachChat, ctx, request, out);
}

api::SendChatMessageResponse SessionFront::SendChatMessage(const Context& ctx,
                                                           const api::SendChatMessageRequest& request) {
  return core_.send_chat_message(ctx, use(ctx, request.session_id()), request);
}

api::RespondChatPermissionResponse SessionFront::RespondChatPermission(
    const Context& ctx, const api::RespondChatPermissionRequest& request) {
  return core_.ToWindow(&Node::RespondChatPermission, ctx, request);
}

api::CancelChatTurnResponse SessionFront::CancelChatTurn(const Context& ctx,
                                                         const api::CancelChatTurnRequest& request) {
  return core_.ToWindow(&Node::CancelChatTurn, ctx, request);
}

api::SetChatConfigOptionResponse SessionFront::SetChatConfigOption(const Context& ctx,
                                                                   const api::SetChatConfigOptionRequest& request) {
  return use(ctx, request.session_id()).Call(&Node::SetChatConfigOption, ctx, request);
}

api::PrepareOpenUrlResponse SessionFront::PrepareOpenUrl(const Context& ctx,
                                                         const api::PrepareOpenUrlRequest& request) {
  return bridges_.relays.Prepare(ctx, request);
}

api::StageFilesResponse SessionFront::StageFiles(const Context& ctx, const api::StageFilesRequest& request) {
  return hub::StageFiles(ctx, core_, request);
}

api::ForwardPortResponse SessionFront::ForwardPort(const Context& ctx, const api::ForwardPortRequest& request) {
  return bridges_.forwards.Open(ctx, request);
}

api::StopForwardPortResponse SessionFront::StopForwardPort(const Context&, const api::StopForwardPortRequest& request) {
  bridges_.forwards.Close(request.session_id(), request.port());
  return {};
}

api::RelayHttpResponse SessionFront::RelayHttp(const Context&, const api::RelayHttpRequest&) {
  throw Error(Code::kPermissionDenied, "internal: hub relays callbacks itself");
}

api::ReadChatLogResponse SessionFront::ReadChatLog(const Context&, const api::ReadChatLogRequest&) {
  throw Error(Code::kPermissionDenied, "internal: hub reads node chat logs itself");
}

api::SyncEmployeeMemoryResponse SessionFront::SyncEmployeeMemory(const Context&,
                                                                 const api::SyncEmployeeMemoryRequest&) {
  throw Error(Code::kPermissionDenied, "internal: hub syncs employee memory itself");
}

api::SyncTeamRequestsResponse SessionFront::SyncTeamRequests(const Context&, const api::SyncTeamRequestsRequest&) {
  throw Error(Code::kPermissionDenied, "internal: hub exchanges team requests itself");
}

// The window's route, for a request that counts as use of its node.
Route SessionFront::use(const Context& ctx, const std::string& session_id) {
  const Route route = core_.routes.ForSession(ctx, session_id);
  core_.Tell(&Feature::NodeUsed, route);
  return route;
}

}  // namespace orvane::hub
