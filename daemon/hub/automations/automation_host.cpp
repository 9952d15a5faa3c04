#include "hub/automations/automation_host.h"

#include "automations/model.h"
#include "base/collections.h"
#include "base/files.h"
#include "hub/bridges/twins.h"
#include "hub/workspace_front.h"

namespace orvane::hub {
namespace {

using automations::ErrNodeUnavailable;

// The node names the file and may put links anywhere in the folder, even while we look: so it is the file that was
// opened, not its name, that must lie inside.
std::optional<File> openShared(const SharedFolder& folder, const Path& path) {
  if (folder.here.empty() || !IsWithin(folder.there, CleanPath(path))) return std::nullopt;
  const auto root = RealPath(folder.here);
  auto file = File::OpenRegular(JoinPath(folder.here, RelativePath(folder.there, CleanPath(path)).value()));
  const auto opened = file ? ReadLink(fmt::format("/proc/self/fd/{}", file->fd())) : std::nullopt;
  return root && opened && IsWithin(*root, *opened) ? std::move(file) : std::nullopt;
}

// It never begins with a cut line.
std::string tailFile(const File& file, size_t max_bytes) {
  const uint64_t size = file.Size(), start = size - std::min<uint64_t>(size, max_bytes);
  const std::string tail = file.ReadAt(start, max_bytes);
  const Halves halves = Cut(tail, "\n");
  return RepairUtf8(start > 0 && halves.found ? halves.after : tail);
}

}  // namespace

std::vector<api::AgentLimits> AutomationHost::AgentLimits(const Context& ctx) {
  api::GetAgentLimitsResponse known;
  Try([&] { known = core_.nodes.Local().node->GetAgentLimits(ctx, {}); });
  return {known.agents().begin(), known.agents().end()};
}

std::string AutomationHost::LogTail(const std::string& node_id, const std::string& log_path, size_t max_bytes) try {
  if (!log_path.starts_with('/')) return "";
  const auto folder = core_.features.Ask(&Feature::FolderOf, node_id);
  // A node that has left the hub may have been a machine whose paths mean nothing here.
  if (!folder && !core_.nodes.Find(node_id).node) return "";
  const auto file = folder ? openShared(*folder, log_path) : File::OpenRegular(log_path);
  return file ? tailFile(*file, max_bytes) : "";
} catch (const Error&) {
  return "";
}

std::shared_ptr<rpc::RunService> AutomationHost::NodeByID(const std::string& node_id) {
  if (auto node = core_.nodes.Find(node_id).node) return node;
  throw Error(ErrNodeUnavailable);
}

bool AutomationHost::NodeDown(const std::string& node_id) {
  const auto remote = core_.nodes.Remote(node_id);
  return remote && remote->Down();
}

automations::ReadyNode AutomationHost::RunNode(const Context& ctx, const std::string& workspace_id) {
  Permit awake;
  if (const auto error = Try([&] { awake = core_.features.Ask(&Feature::WakeMachineOf, ctx, workspace_id); })) {
    throw Error(ErrNodeUnavailable, fmt::format("{}: {}", ErrNodeUnavailable.text, *error));
  }
  const Route route = core_.routes.ForWorkspace(ctx, workspace_id);
  const auto remote = core_.nodes.Remote(route.id);
  if (!route.node || (remote && remote->Down())) throw Error(ErrNodeUnavailable);
  return {route.id, route.node};
}

std::optional<automations::Place> AutomationHost::PlaceOf(const Context& ctx, const std::string& workspace_id) {
  const auto space = summary(ctx, workspace_id);
  if (!space) return std::nullopt;
  if (auto place = core_.features.Ask(&Feature::PlaceOf, *space)) return place;
  return automations::Place{.node_id = automations::RunNodeID(space->node_id()), .repo_dir = space->root_dir()};
}

bool AutomationHost::AgentProposalsOff(const Context& ctx, const std::string& workspace_id) {
  const auto space = summary(ctx, workspace_id);
  if (!space) return false;
  // The switch is kept on the Space's node, and a VM that is not running cannot tell.
  const bool known = space->vm_state() == api::VM_STATE_UNSPECIFIED || space->vm_state() == api::VM_STATE_RUNNING;
  return known && !space->allow_agent_proposals();
}

// Commit triggers ask every few seconds, so the other nodes are asked only for what is not here.
std::optional<api::WorkspaceSummary> AutomationHost::summary(const Context& ctx, const std::string& workspace_id) try {
  if (workspace_id.ends_with(kMirrorSuffix)) return std::nullopt;
  const auto find = [&](const api::ListWorkspacesResponse& listed) {
    const auto* space =
        FindIf(listed.workspaces(), [&](const auto& one) { return one.workspace_id() == workspace_id; });
    return space ? std::optional(*space) : std::nullopt;
  };
  const auto here = find(core_.nodes.Local().node->ListWorkspaces(ctx, {}));
  return here ? here : find(WorkspaceFront(core_).ListWorkspaces(ctx, {}));
} catch (const Error&) {
  return std::nullopt;
}

}  // namespace orvane::hub
