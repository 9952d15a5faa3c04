// The local node's Spaces.
#pragma once

#include "korvel/v0/workspace.rpc.h"
#include "node/describer.h"

namespace orvane::node {

// Holds no state between calls, only references to what it works on. The service is a virtual base
// because Node inherits it too: Local joins both, shares one WorkspaceService, and calls made
// through Node arrive at the overrides here.
class SpaceRpcs : public virtual rpc::WorkspaceService {
 public:
  // Both must outlive this object. Local sees to that for the describer by keeping it in
  // LocalParts, which is built earlier.
  SpaceRpcs(session::Manager& manager, Describer& describer) : manager_(manager), describer_(describer) {}

  api::CreateWorkspaceResponse CreateWorkspace(const Context&, const api::CreateWorkspaceRequest&) override;
  api::OpenWorkspaceResponse OpenWorkspace(const Context&, const api::OpenWorkspaceRequest&) override;
  api::UpdateLayoutResponse UpdateLayout(const Context&, const api::UpdateLayoutRequest&) override;
  api::ListWorkspacesResponse ListWorkspaces(const Context&, const api::ListWorkspacesRequest&) override;
  api::UpdateWorkspaceResponse UpdateWorkspace(const Context&, const api::UpdateWorkspaceRequest&) override;
  api::CloseWorkspaceResponse CloseWorkspace(const Context&, const api::CloseWorkspaceRequest&) override;
  api::DeleteWorkspaceResponse DeleteWorkspace(const Context&, const api::DeleteWorkspaceRequest&) override;

  // Only the hub serves these.
  api::ListNodesResponse ListNodes(const Context&, const api::ListNodesRequest&) override;
  api::AddServerResponse AddServer(const Context&, const api::AddServerRequest&) override;
  api::RemoveServerResponse RemoveServer(const Context&, const api::RemoveServerRequest&) override;

 private:
  // Makes or finds the Space and saves its windows, and removes a Space that it made if saving
  // fails.
  session::Workspace create(const api::CreateWorkspaceRequest& request);
  // Depends on the windows running at the moment, so two calls for one Space may differ.
  api::WorkspaceSummary summaryOf(const session::Workspace& space);

  session::Manager& manager_;
  Describer& describer_;
};

}  // namespace orvane::node
