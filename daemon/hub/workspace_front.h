// The hub's WorkspaceService: each request goes to the node of its Space, and lists are merged over all nodes.
#pragma once

#include "hub/core.h"

namespace orvane::hub {

// Keeps no state of its own: ownership, nodes and machine kinds are reached through Core. The
// virtual base lets a class that joins several fronts share a single rpc::WorkspaceService.
class WorkspaceFront : public virtual rpc::WorkspaceService {
 public:
  // Only the reference is stored, so the Core must outlive this object.
  explicit WorkspaceFront(Core& core) : core_(core) {}

  api::CreateWorkspaceResponse CreateWorkspace(const Context&, const api::CreateWorkspaceRequest&) override;
  api::OpenWorkspaceResponse OpenWorkspace(const Context&, const api::OpenWorkspaceRequest&) override;
  api::UpdateLayoutResponse UpdateLayout(const Context&, const api::UpdateLayoutRequest&) override;
  api::ListWorkspacesResponse ListWorkspaces(const Context&, const api::ListWorkspacesRequest&) override;
  api::UpdateWorkspaceResponse UpdateWorkspace(const Context&, const api::UpdateWorkspaceRequest&) override;
  api::CloseWorkspaceResponse CloseWorkspace(const Context&, const api::CloseWorkspaceRequest&) override;
  api::DeleteWorkspaceResponse DeleteWorkspace(const Context&, const api::DeleteWorkspaceRequest&) override;
  api::ListNodesResponse ListNodes(const Context&, const api::ListNodesRequest&) override;
  api::AddServerResponse AddServer(const Context&, const api::AddServerRequest&) override;
  api::RemoveServerResponse RemoveServer(const Context&, const api::RemoveServerRequest&) override;

 private:
  // Throws instead of returning null, so callers can use the result directly.
  rpc::WorkspaceService& serverAdmin() const;

  // A const method can still change what this refers to, since constness does not pass through a
  // reference.
  Core& core_;
};

}  // namespace orvane::hub
