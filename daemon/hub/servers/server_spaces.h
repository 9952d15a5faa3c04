// Spaces on SSH servers: each has a folder there, which may be synced with one on this machine. Thread-safe; owned by
// the servers feature.
#pragma once

#include "hub/core.h"
#include "hub/servers/folder_sync.h"
#include "hub/servers/server_links.h"

namespace orvane::hub {

// In lower case, with one "-" for each run of anything but Latin letters, digits and "-". `fallback` if nothing is
// left.
std::string Slug(std::string_view name, std::string_view fallback);

class ServerSpaces final : public MachineKind {
 public:
  ServerSpaces(Core& core, ServerRegistry& registry, const ServerLinks& links, FolderSync& sync);

  bool HasNode(const std::string& node_id) const override { return registry_.ByNode(node_id).has_value(); }
  api::CreateWorkspaceResponse Create(const Context&, const Route&, const api::CreateWorkspaceRequest&) override;
  void Delete(const Context&, const Route&, const api::DeleteWorkspaceRequest&) override;
  void DescribeWorkspaces(const Context&, NodeResult<Workspaces>&) override;
  std::optional<api::NodeInfo> DescribeNode(const node::Remote&) const override;
  std::optional<ProjectFolder> Project(const Context&, const std::string& node_id,
                                       const std::string& workspace_id) override;
  api::WorkspaceSummary MirrorPlace(const Context&, const std::string& workspace_id) override;

  // Whether another entry leads to the same server.
  bool TargetShared(const ServerEntry& server) const;

  // Lets go of every Space of a server that is being removed. The Spaces themselves stay on the server.
  void Abandon(const Context& ctx, const ServerEntry& server);

 private:
  api::CreateWorkspaceResponse createOnNode(const Context& ctx, const Route& route, const remote::SSH& ssh,
                                            api::CreateWorkspaceRequest request, Operation& operation);
  void startSync(const Context& ctx, const Route& route, const remote::SyncSpec& spec, Operation& operation);
  std::set<std::string> spacesOf(const Context& ctx, const ServerEntry& server);
  void leaveOthersSpaces();
  void record(const std::function<void(ServerEntry&)>& edit);
  void forget(const std::string& workspace_id);

  Core& core_;
  ServerRegistry& registry_;
  const ServerLinks& links_;
  FolderSync& sync_;
  KeyedMutex choosing_folder_;  // by target
};

}  // namespace orvane::hub
