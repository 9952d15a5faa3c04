// The kinds of machine that hold Spaces. The base class is the plain kind, a daemon that simply runs: the built-in node
// and those of nodes.json. Servers and VMs override where they differ. Calls come from request threads.
#pragma once

#include "hub/routes.h"

namespace orvane::hub {

// A folder of this machine that a Space's node sees too.
struct ProjectFolder {
  Path here, there;
  std::function<bool(const std::string& relative_path)> has;  // whether that file is the same on both sides
};

class MachineKind {
 public:
  explicit MachineKind(Routes& routes) : routes_(routes) {}
  virtual ~MachineKind() = default;

  virtual bool HasNode(const std::string& /*node_id*/) const { return false; }

  // `route` is that of the request's node.
  virtual api::CreateWorkspaceResponse Create(const Context& ctx, const Route& route,
                                              const api::CreateWorkspaceRequest& request);
  // Before one of the node's Spaces is opened.
  virtual void Wake(const Context&, const std::string& /*node_id*/) {}
  virtual void Close(const Context& ctx, const Route& route, const api::CloseWorkspaceRequest& request);
  virtual void Delete(const Context& ctx, const Route& route, const api::DeleteWorkspaceRequest& request);

  // Completes a node's list of Spaces, or supplies one for a node that failed.
  virtual void DescribeWorkspaces(const Context& ctx, NodeResult<Workspaces>& listed);

  // A node's entry in the list of nodes, but for its health; nothing to leave it out.
  virtual std::optional<api::NodeInfo> DescribeNode(const node::Remote& remote) const;
  virtual void DescribeRuntime(const Context&, api::ListNodesResponse&) {}

  // Nothing when the node shares no folder of that Space with this machine.
  virtual std::optional<ProjectFolder> Project(const Context&, const std::string& /*node_id*/,
                                               const std::string& /*workspace_id*/) {
    return std::nullopt;
  }

  // The Space's name, and the folder in which its windows on this machine start.
  virtual api::WorkspaceSummary MirrorPlace(const Context& ctx, const std::string& workspace_id);

 protected:
  // Fails for a Space that is another's.
  void remember(const std::string& node_id, const api::CreateWorkspaceResponse& created);

  Routes& routes_;
};

// Filled before the hub serves. A kind that is switched off stays null.
struct Machines {
  explicit Machines(Routes& routes) : plain(routes) {}

  MachineKind& Of(const std::string& node_id);

  MachineKind plain;
  MachineKind* vms = nullptr;
  MachineKind* servers = nullptr;
  rpc::WorkspaceService* server_admin = nullptr;  // serves AddServer and RemoveServer
};

// Throws InvalidArgument unless `name` is fit to name a node or a profile. `what` is "node" or "profile".
void CheckMachineName(std::string_view what, std::string_view name);
bool IsMachineName(std::string_view name);

// The client of a node behind a port of this machine.
std::shared_ptr<node::Client> LoopbackClient(int port);

// Runs `action`; what it throws gets `code`, whichever it had, and "<prefix>: " unless that is empty.
template <class Action>
decltype(auto) Failing(Code code, std::string_view prefix, Action action) try {
  return action();
} catch (const Error& error) {
  throw(prefix.empty() ? error : error.Wrap("{}", prefix)).WithCode(code);
}

// For the log: to the second.
inline Duration Since(Instant start) { return std::chrono::round<std::chrono::seconds>(MonotonicNow() - start); }

}  // namespace orvane::hub
