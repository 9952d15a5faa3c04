#include "hub/workspace_front.h"

#include "session/data_dir.h"

namespace orvane::hub {
namespace {

api::NodeInfo askNode(const Context& ctx, const node::Remote& remote) {
  api::NodeInfo info;
  info.set_id(remote.id);
  info.set_url(remote.client->URL());
  info.set_kind(api::NODE_KIND_PROCESS);
  try {
    info.set_daemon_version(remote.client->Handshake(ctx.WithTimeout(NodeTable::kFanoutTimeout)).daemon_version());
    info.set_available(true);
  } catch (const Error& error) {
    info.set_error(error.message());
  }
  return info;
}

}  // namespace

api::CreateWorkspaceResponse WorkspaceFront::CreateWorkspace(const Context& ctx,
                                                             const api::CreateWorkspaceRequest& request) {
  if (request.isolation() == api::ISOLATION_APPLE_CONTAINER || request.isolation() == api::ISOLATION_DOCKER) {
    throw Error(Code::kUnimplemented, "isolated Spaces are disabled");
  }
  const Route route = core_.nodes.Find(request.node_id());
  if (!route.node) throw Error(Code::kInvalidArgument, "unknown node {}", Quote(route.id));
  auto response = route.Call(&Node::CreateWorkspace, ctx, request);

  api::WorkspaceSummary space;
  space.set_workspace_id(response.workspace_id());
  space.set_name(response.profile().name());
  space.set_root_dir(response.profile().root_dir());
  space.set_allow_agent_proposals(true);
  core_.routes.RememberWorkspace(route.id, space);
  return response;
}

api::OpenWorkspaceResponse WorkspaceFront::OpenWorkspace(const Context& ctx, const api::OpenWorkspaceRequest& request) {
  const Route route = core_.routes.ForWorkspace(ctx, request.workspace_id());
  auto response = route.Call(&Node::OpenWorkspace, ctx, request);
  for (api::ChatSession& chat : *response.mutable_chats()) {
    if (chat.has_session()) core_.routes.RememberSession(route.id, *chat.mutable_session());
  }
  core_.Tell(&Feature::NodeUsed, route);
  core_.Tell(&Feature::WindowsChanged, route);
  return response;
}

api::UpdateLayoutResponse WorkspaceFront::UpdateLayout(const Context& ctx, const api::UpdateLayoutRequest& request) {
  return core_.ToSpace(&Node::UpdateLayout, ctx, request);
}

api::ListWorkspacesResponse WorkspaceFront::ListWorkspaces(const Context& ctx,
                                                           const api::ListWorkspacesRequest& request) {
  api::ListWorkspacesResponse response;
  for (const auto local = core_.nodes.Local().node->ListWorkspaces(ctx, request);
       const auto& space : local.workspaces()) {
    if (!space.workspace_id().ends_with(kMirrorSuffix)) *response.add_workspaces() = space;
  }
  for (auto& [id, spaces, error] : core_.routes.ListRemoteWorkspaces(ctx)) {
    if (error) {
      spaces = core_.routes.CachedWorkspaces(id);
    } else {
      core_.routes.ReplaceWorkspaces(id, spaces);
    }
    response.mutable_workspaces()->MergeFrom(spaces);
  }
  return response;
}

api::UpdateWorkspaceResponse WorkspaceFront::UpdateWorkspace(const Context& ctx,
                                                             const api::UpdateWorkspaceRequest& request) {
  const Route route = core_.routes.ForWorkspace(ctx, request.workspace_id());
  auto response = route.Call(&Node::UpdateWorkspace, ctx, request);
  if (response.has_workspace()) core_.routes.RememberWorkspace(route.id, *response.mutable_workspace());
  return response;
}

api::CloseWorkspaceResponse WorkspaceFront::CloseWorkspace(const Context& ctx,
                                                           const api::CloseWorkspaceRequest& request) {
  if (request.kill_sessions()) {
    LogClientKill("hub: CloseWorkspace с завершением окон", "workspace", request.workspace_id());
  }
  return core_.ToSpace(&Node::CloseWorkspace, ctx, request);
}

api::DeleteWorkspaceResponse WorkspaceFront::DeleteWorkspace(const Context& ctx,
                                                             const api::DeleteWorkspaceRequest& request) {
  const std::string& id = request.workspace_id();
  LogClientKill("hub: DeleteWorkspace", "workspace", id);
  // The node refuses these two, and no feature may act on a deletion that cannot happen.
  if (!id.empty() && id != session::kDefaultWorkspace) core_.features.Tell(&Feature::WorkspaceDeleting, ctx, id);
  auto response = core_.ToSpace(&Node::DeleteWorkspace, ctx, request);
  core_.routes.ForgetWorkspace(id);
  core_.features.Tell(&Feature::WorkspaceDeleted, ctx, id);
  return response;
}

api::ListNodesResponse WorkspaceFront::ListNodes(const Context& ctx, const api::ListNodesRequest&) {
  const std::vector<node::Remote> remotes = core_.nodes.Remotes();
  std::vector<api::NodeInfo> infos(remotes.size());
  InParallel(remotes.size(), [&](size_t i) { infos[i] = askNode(ctx, remotes[i]); });

  api::ListNodesResponse response;
  api::NodeInfo& local = *response.add_nodes();
  local.set_id(node::kLocalId);
  local.set_available(true);
  local.set_daemon_version(core_.version);
  local.set_kind(api::NODE_KIND_LOCAL);
  response.mutable_nodes()->Add(infos.begin(), infos.end());
  return response;
}

api::AddServerResponse WorkspaceFront::AddServer(const Context&, const api::AddServerRequest&) {
  throw Error(Code::kUnimplemented, "servers are disabled");
}

api::RemoveServerResponse WorkspaceFront::RemoveServer(const Context&, const api::RemoveServerRequest&) {
  throw Error(Code::kUnimplemented, "servers are disabled");
}

}  // namespace orvane::hub
