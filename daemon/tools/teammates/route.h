// How a team request reaches the hub. A request and its answer have the shape of the request files on either route.
#pragma once

#include "tools/context.h"
#include "tools/files/team_files.h"

namespace orvane::tools {

// Through the window's files when its daemon is a node, else by the API. A refusal is thrown.
TeamResponseFile AskHistory(const Context& ctx, const AutomationCtx& tool, const TeamRequestFile& request);

// The same. A window must be one of a project Space, and is confined to it; only outside one `workspace_id` counts.
TeamResponseFile AskTeam(const Context& ctx, const AutomationCtx& tool, const TeamRequestFile& request,
                         const std::string& workspace_id = "");

}  // namespace orvane::tools
