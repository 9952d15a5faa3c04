/*
 * Finds the Space around the working directory and rewords the hub's errors for a user at a
 * terminal.
 */
#include "tools/hub_client.h"

#include "korvel/v0/workspace.rpc.h"
#include "rpc/status.h"

namespace orvane::tools {
namespace {

// Resolving symlinks on both sides lets a linked folder match its target; a path that cannot be
// resolved is just cleaned.
Path canonPath(const Path& path) { return CleanPath(RealPath(path).value_or(path)); }

}  // namespace

std::string HubClient::Space(const Context& ctx) const {
  const auto listed = Call(ctx, &rpc::WorkspaceServiceClient::ListWorkspaces, api::ListWorkspacesRequest());
  const Path here = canonPath(AbsolutePath("."));
  std::string id;
  size_t longest = 0;
  for (const api::WorkspaceSummary& space : listed.workspaces()) {
    if (space.root_dir().empty()) continue;
    const Path root = canonPath(space.root_dir());
    // Roots that hold the directory nest, so the longest is the innermost: in /a/b/c, /a/b beats
    // /a.
    if (!IsWithin(root, here) || root.native().size() <= longest) continue;
    id = space.workspace_id();
    longest = root.native().size();
  }
  if (longest > 0) return id;
  throw Error("no Orvane Space has {} in its folder; cd into a Space folder or run this inside a Orvane window", here);
}

// Changes the message alone; codes not named here pass through untouched.
Error HubClient::hubErr(const Error& error) const {
  if (error.code() == Code::kUnavailable || error.code() == Code::kDeadlineExceeded) {
    return error.WithMessage(fmt::format("cannot reach Orvane at {}: is the app running? ({}: {})", url_,
                                         rpc::CodeName(*error.code()), error));
  }
  if (error.code() == Code::kUnimplemented) {
    return error.WithMessage(
        "this Orvane version does not accept automation proposals from a terminal; update the app");
  }
  return error;
}

}  // namespace orvane::tools
