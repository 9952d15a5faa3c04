/*
 * Carries out the life of a Space on the node that holds it and keeps the remembered lists in
 * Routes in step. Creation calls the node first and records the Space only once that has
 * succeeded. A later listing replaces the record, or is answered from it when the node fails.
 */
#include "hub/machines.h"

#include "base/regex.h"

namespace orvane::hub {

api::CreateWorkspaceResponse MachineKind::Create(const Context& ctx, const Route& route,
                                                 const api::CreateWorkspaceRequest& request) {
  // Checked here because Call would report a missing node as Unavailable, whereas a request that
  // names one is an invalid argument.
  if (!route.node) throw Error(Code::kInvalidArgument, "unknown node {}", Quote(route.id));
  auto response = route.Call(&node::Node::CreateWorkspace, ctx, request);
  remember(route.id, response);
  return response;
}

void MachineKind::Close(const Context& ctx, const Route& route, const api::CloseWorkspaceRequest& request) {
  route.Call(&node::Node::CloseWorkspace, ctx, request);
}

void MachineKind::Delete(const Context& ctx, const Route& route, const api::DeleteWorkspaceRequest& request) {
  route.Call(&node::Node::DeleteWorkspace, ctx, request);
}

void MachineKind::DescribeWorkspaces(const Context&, NodeResult<Workspaces>& listed) {
  if (listed.error) {
    // The error stays set, so whoever asked can still tell a remembered list from a fresh one.
    listed.value = routes_.CachedWorkspaces(listed.id);
  } else {
    routes_.ReplaceWorkspaces(listed.id, listed.value);
  }
}

std::optional<api::NodeInfo> MachineKind::DescribeNode(const node::Remote& remote) const {
  api::NodeInfo info;
  info.set_id(remote.id);
  if (remote.client) info.set_url(remote.client->URL());
  info.set_kind(api::NODE_KIND_PROCESS);
  return info;
}

api::WorkspaceSummary MachineKind::MirrorPlace(const Context&, const std::string& workspace_id) {
  return routes_.CachedWorkspace(workspace_id);
}

void MachineKind::remember(const std::string& node_id, const api::CreateWorkspaceResponse& created) {
  api::WorkspaceSummary space;
  space.set_workspace_id(created.workspace_id());
  space.set_name(created.profile().name());
  space.set_root_dir(created.profile().root_dir());
  space.set_allow_agent_proposals(true);
  if (!routes_.RememberWorkspace(node_id, space)) throw Routes::NotItsOwn(node_id, "workspace", space.workspace_id());
}

MachineKind& Machines::Of(const std::string& node_id) {
  for (MachineKind* kind : {vms, servers}) {
    if (kind && kind->HasNode(node_id)) return *kind;
  }
  // Reached for the built-in node too, and for any id that neither kind claims.
  return plain;
}

bool IsMachineName(std::string_view name) {
  // From 1 to 64 characters, the first a letter or digit: "a.b-1" passes, "-a" and "" do not.
  static const Regex kName("^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$");
  return kName.Matches(name);
}

void CheckMachineName(std::string_view what, std::string_view name) {
  // The built-in node's id is refused for a node, since NodeTable::Find would take it for that
  // node; a profile may bear it.
  if (IsMachineName(name) && (what != "node" || name != node::kLocalId)) return;
  throw Error(Code::kInvalidArgument, "{} name {}: use Latin letters, digits, _ . -", what, Quote(name));
}

std::shared_ptr<node::Client> LoopbackClient(int port) {
  return node::Client::New(fmt::format("http://127.0.0.1:{}", port));
}

}  // namespace orvane::hub
