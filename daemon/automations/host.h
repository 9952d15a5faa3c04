// All that the automation service knows of the daemon around it. The hub implements it; every call may come from any
// thread, several at once.
#pragma once

#include <map>
#include <memory>

#include "base/context.h"
#include "base/path.h"
#include "korvel/v0/automation.rpc.h"
#include "korvel/v0/stats.pb.h"

namespace orvane::automations {

inline constexpr Sentinel ErrNodeUnavailable{"node unavailable"};

// Where a Space and its repository are.
struct Place {
  enum class Kind { kLocal, kVM, kServer };

  std::string node_id;  // empty for the hub's own node
  Kind kind = Kind::kLocal;
  Path repo_dir;           // on the hub's machine; empty when there is none
  std::string fetch_from;  // a server's own copy, as "<ssh target>:<directory>"
};

struct ReadyNode {
  std::string id;
  std::shared_ptr<rpc::RunService> service;
};

// The Spaces of one node: each id as its windows know it, with the Space that their requests act on. The two differ for
// the local mirror of a remote Space.
using NodeSpaces = std::map<std::string, std::string>;

class Host {
 public:
  virtual ~Host() = default;

  // The usage windows that are known. Never throws.
  virtual std::vector<api::AgentLimits> AgentLimits(const Context& ctx) = 0;

  // The end of a log file of that node, when the hub can read it for itself; otherwise "".
  virtual std::string LogTail(const std::string& node_id, const std::string& log_path, size_t max_bytes) = 0;

  // The node that already holds a run, up or not. Throws ErrNodeUnavailable when the hub has none with that id.
  virtual std::shared_ptr<rpc::RunService> NodeByID(const std::string& node_id) = 0;

  // Whether the hub has found the node unresponsive, and refuses its calls until it answers again. Never throws.
  virtual bool NodeDown(const std::string& node_id) = 0;

  // The node for a new run of the Space, started if it is a VM that sleeps. Throws ErrNodeUnavailable.
  virtual ReadyNode RunNode(const Context& ctx, const std::string& workspace_id) = 0;

  // Nothing when there is no such Space.
  virtual std::optional<Place> PlaceOf(const Context& ctx, const std::string& workspace_id) = 0;

  // Whether the user has forbidden the Space's agents to propose automations.
  virtual bool AgentProposalsOff(const Context& ctx, const std::string& workspace_id) = 0;
};

}  // namespace orvane::automations
