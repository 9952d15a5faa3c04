// SSH servers as nodes of the hub: adding and removing them. Thread-safe; owned by the daemon, and it outlives the
// server.
#pragma once

#include "hub/servers/server_spaces.h"

namespace orvane::hub {

class Servers final : public Feature, public rpc::WorkspaceService {
 public:
  // Joins the hub and connects the stored servers, or throws when their list cannot be read. `look` finds ssh and scp,
  // unless ORVANE_SSH_DIR names their folder.
  Servers(Core& core, const Path& data_dir, remote::ProgramFinder look);

  ServerLinks& links() { return links_; }

  api::AddServerResponse AddServer(const Context&, const api::AddServerRequest&) override;
  api::RemoveServerResponse RemoveServer(const Context&, const api::RemoveServerRequest&) override;

  Strings MachineCapabilities(const Context&) override { return {"hub.servers"}; }
  std::optional<automations::Place> PlaceOf(const api::WorkspaceSummary& space) override;
  std::optional<SharedFolder> FolderOf(const std::string& node_id) override;

 private:
  api::NodeInfo add(const Context& ctx, const api::AddServerRequest& request);
  api::NodeInfo connect(const Context& ctx, const remote::SSH& ssh, const std::string& node_id, Operation& operation);

  Core& core_;
  const Path data_dir_;
  const remote::ProgramFinder look_;
  ServerRegistry registry_;
  FolderSync sync_;
  ServerLinks links_;
  ServerSpaces spaces_;
  KeyedMutex changing_;  // by node id, while it is added or removed
};

}  // namespace orvane::hub
