// A node is one machine that runs windows. The hub sees each through this interface: Local in process, Client over RPC.
#pragma once

#include "korvel/v0/agent.rpc.h"
#include "korvel/v0/automation.rpc.h"
#include "korvel/v0/session.rpc.h"
#include "korvel/v0/stats.rpc.h"
#include "korvel/v0/workspace.rpc.h"

namespace orvane::node {

inline constexpr char kLocalId[] = "local";

class Node : public virtual rpc::SessionService,
             public virtual rpc::WorkspaceService,
             public virtual rpc::StatsService,
             public virtual rpc::AgentService,
             public virtual rpc::RunService {};

}  // namespace orvane::node
