// Where an employee works: in a Space of this machine, in a VM's, or in a folder of its own. Thread-safe.
#pragma once

#include "team/office.h"

namespace orvane::team {

struct Workplace {
  std::string cwd;
  std::string node_id;  // empty for this machine
  bool is_vm = false;
};

// Throws NotFound, or FailedPrecondition for a Space on a server.
WorkspaceInfo RequireSupportedWorkspace(const Context& ctx, Host& host, const std::string& id);

// Creates a personal employee's folder.
Workplace ResolveWorkplace(const Context& ctx, Office& office, const Employee& employee);

}  // namespace orvane::team
