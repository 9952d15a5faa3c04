/*
 * Serves the hub's workspace calls by sending each to the node that owns the Space and by merging
 * lists over the local, remote and absent nodes. A call first resolves its route, then goes to the
 * node directly or through the machine kind of that node, which does what depends on the machine.
 * Ownership is kept in the routes: replies that bring chats or a changed workspace are recorded
 * there before they are returned. A Space's mirror is closed and deleted after the Space itself,
 * and local mirrors are left out of the listing.
 */
#include "hub/workspace_front.h"

#include "hub/bridges/twins.h"
#include "session/data_dir.h"

namespace orvane::hub {
namespace {

// Within the bound of a listing: a node that has not answered by then is shown unavailable, as one that failed. One
// that is marked down is asked too, as a probe would: it may be back before the next probe finds it so.
void addHealth(const Context& ctx, Routes& routes, const node::Remote& remote, api::NodeInfo& info) {
  const auto [id, answer, error] = routes.Handshake(ctx, remote);
  // The node stays unavailable here, since an unset protobuf bool reads as false.
  if (error) return info.set_error(error->message());
  info.set_daemon_version(answer.daemon_version());
  info.set_available(true);
}

}  // namespace

api::CreateWorkspaceResponse WorkspaceFront::CreateWorkspace(const Context& ctx,
                                                             const api::CreateWorkspaceRequest& request) {
  const Route route = core_.nodes.Find(request.node_id());
  if (request.isolation() == api::ISOLATION_APPLE_CONTAINER || request.isolation() == api::ISOLATION_DOCKER) {
    // The constructor of Vms sets this pointer, so it is null while the hub runs without VMs.
    if (!core_.machines.vms) throw Error(Code::kUnimplemented, "isolated Spaces are disabled");
    return core_.machines.vms->Create(ctx, route, request);
  }
  // The node would make or update it under that id, and the hub would then take it from its owner, or refuse it only
  // once it is made.
  if (const std::string& id = request.workspace_id(); !id.empty()) {
    // If vm-1 owns Space "w", a request for "w" on another node is refused, while the same request
    // on vm-1 passes as an update. An id without a known owner passes too.
    if (const std::string owner = core_.routes.OwnerOfSpace(route.id, id); !owner.empty() && owner != route.id) {
      throw Error(Code::kAlreadyExists, "workspace_id {}: a Space of node {} has it; delete that one first", Quote(id),
                  owner);
    }
  }
  MachineKind& kind = core_.machines.Of(route.id);
  // A request without isolation may name a node that is itself a VM. The VM kind's Create serves
  // the isolated requests above, so such a request goes to the plain kind instead.
  return (&kind == core_.machines.vms ? core_.machines.plain : kind).Create(ctx, route, request);
}

api::OpenWorkspaceResponse WorkspaceFront::OpenWorkspace(const Context& ctx, const api::OpenWorkspaceRequest& request) {
  const std::string node_id = core_.routes.ForWorkspace(ctx, request.workspace_id()).id;
  // The machine has to be awake before its node can be called.
  core_.machines.Of(node_id).Wake(ctx, node_id);
  const Route route = core_.routes.Find(node_id);  // only now: a machine may wake at another address
  auto response = route.Call(&Node::OpenWorkspace, ctx, request);
  core_.routes.RememberChats(route.id, *response.mutable_chats());  // leaves out a chat whose window is another's
  // Told only after the node has answered. Vms touches its idle tracker on this, so opening a
  // Space counts as a use of its VM.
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
  // The loop's own initializer keeps the response alive while its workspaces are walked; a
  // reference into a temporary could dangle.
  for (const auto local = core_.nodes.Local().node->ListWorkspaces(ctx, request);
       const auto& space : local.workspaces()) {
    if (!space.workspace_id().ends_with(kMirrorSuffix)) *response.add_workspaces() = space;
  }
  auto remote = core_.routes.ListRemoteWorkspaces(ctx);
  // Each task changes its own element and the vector keeps its size, so no lock is needed; merging
  // starts when all are done.
  InParallel(remote.size(), [&](size_t i) { core_.machines.Of(remote[i].id).DescribeWorkspaces(ctx, remote[i]); });
  for (const auto& listed : remote) response.mutable_workspaces()->MergeFrom(listed.value);
  // Absent nodes contribute what is cached of them, so their Spaces stay in the list.
  for (const std::string& id : core_.routes.AbsentNodes()) {
    response.mutable_workspaces()->MergeFrom(core_.routes.CachedWorkspaces(id));
  }
  return response;
}

api::UpdateWorkspaceResponse WorkspaceFront::UpdateWorkspace(const Context& ctx,
                                                             const api::UpdateWorkspaceRequest& request) {
  const Route route = core_.routes.ForWorkspace(ctx, request.workspace_id());
  auto response = route.Call(&Node::UpdateWorkspace, ctx, request);
  // By now the node has made its change; a workspace that the routes do not accept as this node's
  // fails the call but undoes nothing. A reply without a workspace is passed on as it is.
  if (response.has_workspace() && !core_.routes.RememberWorkspace(route.id, *response.mutable_workspace())) {
    throw Routes::NotItsOwn(route.id, "workspace", response.workspace().workspace_id());
  }
  return response;
}

api::CloseWorkspaceResponse WorkspaceFront::CloseWorkspace(const Context& ctx,
                                                           const api::CloseWorkspaceRequest& request) {
  // Logged before the route is looked up, so a request that then fails leaves its trace too.
  if (request.kill_sessions()) {
    LogClientKill("hub: CloseWorkspace с завершением окон", "workspace", request.workspace_id());
  }
  const Route route = core_.routes.ForWorkspace(ctx, request.workspace_id());
  core_.machines.Of(route.id).Close(ctx, route, request);
  // Reached only when the Space itself was closed; an error above leaves the mirror open.
  CloseMirror(ctx, core_, request.workspace_id(), request.kill_sessions());
  return {};
}

api::DeleteWorkspaceResponse WorkspaceFront::DeleteWorkspace(const Context& ctx,
                                                             const api::DeleteWorkspaceRequest& request) {
  const std::string& id = request.workspace_id();
  LogClientKill("hub: DeleteWorkspace", "workspace", id);
  // The node refuses these two, and no feature may act on a deletion that cannot happen.
  if (!id.empty() && id != session::kDefaultWorkspace) core_.features.Tell(&Feature::WorkspaceDeleting, ctx, id);
  // Resolved before the routes forget the Space below, since the deletion needs its node.
  const Route route = core_.routes.ForWorkspace(ctx, id);
  core_.machines.Of(route.id).Delete(ctx, route, request);
  // If the node's deletion throws, the route is kept and the Space can still be found for another
  // try. Features have then heard WorkspaceDeleting with no WorkspaceDeleted after it, so the
  // first alone does not prove that the Space is gone.
  core_.routes.ForgetWorkspace(id);
  DeleteMirror(ctx, core_, id);
  core_.features.Tell(&Feature::WorkspaceDeleted, ctx, id);
  return {};
}

api::ListNodesResponse WorkspaceFront::ListNodes(const Context& ctx, const api::ListNodesRequest&) {
  const std::vector<node::Remote> remotes = core_.nodes.Remotes();
  // One slot for each remote lets the tasks write without a lock and keeps the order of the table.
  // A slot stays empty when the machine kind has nothing to show for the node.
  std::vector<std::optional<api::NodeInfo>> infos(remotes.size());
  InParallel(remotes.size(), [&](size_t i) {
    infos[i] = core_.machines.Of(remotes[i].id).DescribeNode(remotes[i]);
    if (infos[i]) addHealth(ctx, core_.routes, remotes[i], *infos[i]);
  });

  api::ListNodesResponse response;
  api::NodeInfo& local = *response.add_nodes();
  local.set_id(node::kLocalId);
  local.set_available(true);
  local.set_daemon_version(core_.version);
  local.set_kind(api::NODE_KIND_LOCAL);
  for (const auto& info : infos) {
    if (info) *response.add_nodes() = *info;
  }
  // Those that could not be put into the table at the start: known, and not available.
  for (const std::string& id : core_.routes.MissingNodes()) {
    // There is no client to pass, so DescribeNode must work from the id alone and cope with null.
    auto info = core_.machines.Of(id).DescribeNode({id, nullptr});
    if (!info) continue;
    info->set_error(core_.routes.Find(id).Missing().message());
    *response.add_nodes() = *std::move(info);
  }
  if (core_.machines.vms) core_.machines.vms->DescribeRuntime(ctx, response);
  return response;
}

api::AddServerResponse WorkspaceFront::AddServer(const Context& ctx, const api::AddServerRequest& request) {
  return serverAdmin().AddServer(ctx, request);
}

api::RemoveServerResponse WorkspaceFront::RemoveServer(const Context& ctx, const api::RemoveServerRequest& request) {
  return serverAdmin().RemoveServer(ctx, request);
}

// Both server calls come through here, so they fail alike with kUnimplemented when no server admin
// is set.
rpc::WorkspaceService& WorkspaceFront::serverAdmin() const {
  if (!core_.machines.server_admin) throw Error(Code::kUnimplemented, "servers are disabled");
  return *core_.machines.server_admin;
}

}  // namespace orvane::hub
