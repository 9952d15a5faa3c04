#include "hub/routes.h"

#include "base/collections.h"
#include "session/data_dir.h"

namespace orvane::hub {
namespace {

Sessions listSessions(const Context& ctx, node::Node& node) {
  return std::move(*node.ListSessions(ctx, {}).mutable_sessions());
}

Workspaces listWorkspaces(const Context& ctx, node::Node& node) {
  Workspaces spaces;
  for (const auto listed = node.ListWorkspaces(ctx, {}); const api::WorkspaceSummary& space : listed.workspaces()) {
    if (space.workspace_id() != session::kDefaultWorkspace) *spaces.Add() = space;
  }
  return spaces;
}

}  // namespace

Route Routes::ForWorkspace(const Context& ctx, const std::string& workspace_id) {
  if (workspace_id.empty() || workspace_id == session::kDefaultWorkspace || !nodes_.HasRemotes()) return nodes_.Local();
  if (!caches_.Lock()->workspace_node.contains(workspace_id)) refreshWorkspaces(ctx, workspace_id);
  const std::string node_id = ValueOr(caches_.Lock()->workspace_node, workspace_id);
  return nodes_.Find(node_id);
}

Route Routes::ForSession(const Context& ctx, const std::string& session_id) {
  if (!nodes_.HasRemotes()) return nodes_.Local();
  if (!caches_.Lock()->session_node.contains(session_id)) refreshSessions(ctx, session_id);
  const std::string node_id = ValueOr(caches_.Lock()->session_node, session_id);
  return nodes_.Find(node_id);
}

std::string Routes::NodeOfSession(const std::string& session_id) const {
  return ValueOr(caches_.Lock()->session_node, session_id);
}

// A node that fails in a refresh has no list, and leaves the caches as they were.
void Routes::refreshWorkspaces(const Context& ctx, const std::string& wanted) {
  Try([&] {
    for (auto& space : listWorkspaces(ctx, *nodes_.Local().node)) RememberWorkspace(node::kLocalId, space);
  });
  if (caches_.Lock()->workspace_node.contains(wanted)) return;
  for (auto& result : ListRemoteWorkspaces(ctx)) {
    for (auto& space : result.value) RememberWorkspace(result.id, space);
  }
}

void Routes::refreshSessions(const Context& ctx, const std::string& wanted) {
  Try([&] {
    for (auto& window : listSessions(ctx, *nodes_.Local().node)) RememberSession(node::kLocalId, window);
  });
  if (caches_.Lock()->session_node.contains(wanted)) return;
  for (auto& result : ListRemoteSessions(ctx)) {
    for (auto& window : result.value) RememberSession(result.id, window);
  }
}

void Routes::RememberSession(const std::string& node_id, api::Session& window) {
  const auto caches = caches_.Lock();
  caches->session_node[window.id()] = node_id;
  if (node_id == node::kLocalId) return;
  window.set_node_id(node_id);
  caches->sessions[window.id()] = window;
}

void Routes::RememberWorkspace(const std::string& node_id, api::WorkspaceSummary& space) {
  if (node_id != node::kLocalId && on_remote_workspace_) on_remote_workspace_(node_id, space.workspace_id());
  const auto caches = caches_.Lock();
  caches->workspace_node[space.workspace_id()] = node_id;
  if (node_id == node::kLocalId) return;
  space.set_node_id(node_id);
  caches->workspaces[space.workspace_id()] = space;
}

void Routes::ReplaceSessions(const std::string& node_id, Sessions& windows) {
  std::erase_if(caches_.Lock()->sessions, [&](const auto& entry) { return entry.second.node_id() == node_id; });
  for (api::Session& window : windows) RememberSession(node_id, window);
}

void Routes::ReplaceWorkspaces(const std::string& node_id, Workspaces& spaces) {
  std::set<std::string> listed;
  for (api::WorkspaceSummary& space : spaces) {
    RememberWorkspace(node_id, space);
    listed.insert(space.workspace_id());
  }
  const auto caches = caches_.Lock();
  std::erase_if(caches->workspace_node, [&](const auto& entry) {
    const bool gone = entry.second == node_id && !listed.contains(entry.first);
    if (gone) caches->workspaces.erase(entry.first);
    return gone;
  });
}

void Routes::ForgetWorkspace(const std::string& workspace_id) {
  const auto caches = caches_.Lock();
  caches->workspace_node.erase(workspace_id);
  caches->workspaces.erase(workspace_id);
  std::erase_if(caches->sessions, [&](const auto& entry) { return entry.second.workspace_id() == workspace_id; });
}

Sessions Routes::CachedSessions(const std::string& node_id) const {
  Sessions windows;
  for (const auto caches = caches_.Lock(); const auto& [id, window] : caches->sessions) {
    if (window.node_id() == node_id) *windows.Add() = window;
  }
  return windows;
}

Workspaces Routes::CachedWorkspaces(const std::string& node_id) const {
  Workspaces spaces;
  for (const auto caches = caches_.Lock(); const auto& [id, cached] : caches->workspaces) {
    if (ValueOr(caches->workspace_node, id) != node_id) continue;
    api::WorkspaceSummary& space = *spaces.Add();
    space.set_workspace_id(id);
    space.set_name(cached.name());
    space.set_root_dir(cached.root_dir());
    space.set_allow_agent_proposals(cached.allow_agent_proposals());
    space.set_node_id(node_id);
    space.set_node_unavailable(true);
  }
  std::stable_sort(spaces.begin(), spaces.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return spaces;
}

api::WorkspaceSummary Routes::CachedWorkspace(const std::string& workspace_id) const {
  return ValueOr(caches_.Lock()->workspaces, workspace_id);
}

std::vector<NodeResult<Sessions>> Routes::ListRemoteSessions(const Context& ctx) {
  return nodes_.Fanout(ctx, listSessions);
}

std::vector<NodeResult<Workspaces>> Routes::ListRemoteWorkspaces(const Context& ctx) {
  return nodes_.Fanout(ctx, listWorkspaces);
}

}  // namespace orvane::hub
