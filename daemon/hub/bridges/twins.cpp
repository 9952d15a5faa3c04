/*
 * Runs terminals on this machine for Spaces that live on another node. Create checks the request,
 * makes sure the local mirror exists and then either answers with a running window of the same
 * name or starts one. The local node is addressed by the mirror's id, and TwinView turns that id
 * back into the remote one on what is returned. CloseMirror and DeleteMirror send their request to
 * the mirror through one shared helper.
 */
#include "hub/bridges/twins.h"

#include "session/data_dir.h"
#include "session/sess.h"

namespace orvane::hub {
namespace {

std::string mirrorID(const std::string& workspace_id) { return workspace_id + std::string(kMirrorSuffix); }

// Runs before anything is made, so a refused request leaves no mirror behind. An id that already
// has the suffix is refused too, which keeps a mirror from getting a mirror of its own.
void checkRequest(const api::CreateSessionRequest& request) {
  const std::string node_id = Quote(request.node_id());
  if (request.node_id() != node::kLocalId) {
    throw Error(Code::kInvalidArgument, "node_id {}: only {} is supported", node_id, Quote(node::kLocalId));
  }
  const Strings argv(request.chat().argv().begin(), request.chat().argv().end());
  // The type is judged together with argv after normalizing, not as the client sent it.
  if (session::NormalizeWindowType(session::WindowType(request.type()), argv) != session::WindowType::kTerminal) {
    throw Error(Code::kInvalidArgument, "node_id {}: only TERMINAL windows can run on the Mac side", node_id);
  }
  const std::string& space = request.workspace_id();
  if (space.empty() || space == session::kDefaultWorkspace || space.ends_with(kMirrorSuffix)) {
    throw Error(Code::kInvalidArgument, "workspace {}: no Mac side", Quote(space));
  }
}

// The callers leave the Space's id to this function. An empty id stops here, as it would otherwise
// address a Space called just ".mac". NotFound is the ordinary case of a Space that never had a
// twin.
template <class Method, class Request>
void endMirror(const Context& ctx, Core& core, const std::string& workspace_id, Method method, Request request) {
  if (workspace_id.empty()) return;
  request.set_workspace_id(mirrorID(workspace_id));
  const auto error = Try([&] { core.nodes.Local().Call(method, ctx, request); });
  if (!error || error->code() == Code::kNotFound) return;
  const bool deleting = std::is_same_v<Request, api::DeleteWorkspaceRequest>;
  log::Warn("hub: зеркало Space не закрыто", "workspace", workspace_id, "delete", deleting, "err", *error);
}

}  // namespace

api::CreateSessionResponse Twins::Create(const Context& ctx, api::CreateSessionRequest request) {
  checkRequest(request);
  const std::string space = request.workspace_id();
  // Held until the return. Without it two calls with the same name could both find no twin and
  // both create one. Calls for different Spaces don't wait for each other.
  const Permit alone = creating_.Lock(ctx, space);
  ensureMirror(ctx, space);

  api::CreateSessionResponse response;
  // A request without a name skips the search and so gets a new window each time.
  for (const api::Session& twin : request.chat().name().empty() ? Sessions() : List(ctx, space)) {
    if (twin.chat_name() != request.chat().name() || twin.state() != api::SESSION_STATE_RUNNING) continue;
    *response.mutable_session() = twin;
    return response;
  }
  // From here the request speaks the local node's language: "space-1" becomes "space-1.mac".
  request.set_workspace_id(mirrorID(space));
  request.clear_node_id();
  request.set_type(api::WINDOW_TYPE_TERMINAL);
  response = core_.nodes.Local().Call(&Node::CreateSession, ctx, request);
  // The routes see the window under its mirror's id, since TwinView rewrites it only afterwards.
  // List keeps the same order.
  core_.routes.RememberSession(node::kLocalId, *response.mutable_session());
  TwinView(*response.mutable_session());
  return response;
}

void Twins::ensureMirror(const Context& ctx, const std::string& workspace_id) {
  const Route route = core_.routes.ForWorkspace(ctx, workspace_id);
  if (route.is_local()) throw Error(Code::kInvalidArgument, "workspace {} is already on the Mac", workspace_id);
  const api::WorkspaceSummary place = core_.machines.Of(route.id).MirrorPlace(ctx, workspace_id);
  Failing(Code::kInternal, "mirror workspace", [&] {
    local_spaces_.Ensure(mirrorID(workspace_id), FirstNonEmpty({place.name(), workspace_id}), place.root_dir());
  });
}

// A failure is answered as no twins, so the caller's own list doesn't fail with it, and Create
// goes on to start a window.
Sessions Twins::List(const Context& ctx, const std::string& workspace_id) try {
  api::ListSessionsRequest request;
  request.set_workspace_id(mirrorID(workspace_id));
  Sessions twins = core_.nodes.Local().Call(&Node::ListSessions, ctx, request).sessions();
  for (api::Session& twin : twins) {
    core_.routes.RememberSession(node::kLocalId, twin);
    TwinView(twin);
  }
  return twins;
} catch (const Error& error) {
  log::Debug("hub: близнецы не прочитаны", "workspace", workspace_id, "err", error);
  return {};
}

// A window "space-1.mac" is shown as one of "space-1" on the node "local". The suffix is gone
// after that, so a second call changes nothing.
void TwinView(api::Session& window) {
  if (!window.workspace_id().ends_with(kMirrorSuffix)) return;
  window.set_workspace_id(std::string(TrimSuffix(window.workspace_id(), kMirrorSuffix)));
  window.set_node_id(node::kLocalId);
}

void CloseMirror(const Context& ctx, Core& core, const std::string& workspace_id, bool kill) {
  api::CloseWorkspaceRequest request;
  request.set_kill_sessions(kill);
  endMirror(ctx, core, workspace_id, &Node::CloseWorkspace, request);
}

void DeleteMirror(const Context& ctx, Core& core, const std::string& workspace_id) {
  endMirror(ctx, core, workspace_id, &Node::DeleteWorkspace, api::DeleteWorkspaceRequest());
}

}  // namespace orvane::hub
