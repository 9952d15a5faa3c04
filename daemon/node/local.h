// The node that runs windows on this machine: the hub's built-in one, or the whole of a daemon in role "node". It only
// joins the classes that each serve one subject of the API. Thread-safe; owned by the daemon.
#pragma once

#include "node/agent_request_rpcs.h"
#include "node/agent_rpcs.h"
#include "node/bridge_rpcs.h"
#include "node/chat_rpcs.h"
#include "node/employee_rpcs.h"
#include "node/node.h"
#include "node/run_rpcs.h"
#include "node/space_rpcs.h"
#include "node/stats_rpcs.h"
#include "node/window_rpcs.h"

namespace orvane::node {

enum class Role { kAll, kNode };

// What those classes share, and so is built before them.
struct LocalParts {
  explicit LocalParts(session::Manager& manager);

  session::Manager& manager;
  remote::Scanner ports;
  Describer describer;
  EmployeeFiles employee_files;
  host::Keeper keeper;
};

class Local final : public LocalParts,
                    public Node,
                    public WindowRpcs,
                    public ChatRpcs,
                    public EmployeeRpcs,
                    public BridgeRpcs,
                    public SpaceRpcs,
                    public StatsRpcs,
                    public AgentRpcs,
                    public RunRpcs,
                    public AgentRequestRpcs {
 public:
  Local(session::Manager& manager, Role role);

  Role role() const { return role_; }

  // Work that should keep the host awake besides that of agent windows. Before RunKeepAwake.
  void AddActivitySource(host::Keeper::Activity source) { activity_.push_back(std::move(source)); }
  void RunKeepAwake(const Context& ctx);

 private:
  const Role role_;
  std::vector<host::Keeper::Activity> activity_;
};

}  // namespace orvane::node
