#include "team/workplace.h"

#include "base/files.h"

namespace orvane::team {

WorkspaceInfo RequireSupportedWorkspace(const Context& ctx, Host& host, const std::string& id) {
  std::optional<WorkspaceInfo> space;
  if (const auto error = Try([&] { space = host.Workspace(ctx, id); })) throw error->WithCode(Code::kInternal);
  if (!space) throw Error(Code::kNotFound, "workspace {} not found", id);
  if (IsRemoteNode(space->node_id) && !space->is_vm) {
    throw Error(Code::kFailedPrecondition, "Team works with Mac and VM Spaces for now");
  }
  return *space;
}

Workplace ResolveWorkplace(const Context& ctx, Office& office, const Employee& employee) {
  if (employee.workspace_id().empty()) {
    const Path personal = office.FolderOf(employee.id()).WorkspaceDir();
    Wrapping("create personal workspace", [&] { MakeDirs(personal); });
    return {.cwd = personal};
  }
  try {
    const WorkspaceInfo space = RequireSupportedWorkspace(ctx, office.host, employee.workspace_id());
    return {space.root_dir, NormalizeNodeID(space.node_id), space.is_vm};
  } catch (const Error& error) {
    if (error.code() != Code::kNotFound) throw;
    throw error.WithMessage("Space was removed — edit this teammate to pick another Space or Personal folder");
  }
}

}  // namespace orvane::team
