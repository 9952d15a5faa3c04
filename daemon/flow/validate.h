// The rules that a loaded spec must keep.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "flow/spec.h"

namespace orvane::flow {

// What only the caller can judge. A check left empty is skipped; `schedule` and `role_ok` throw to refuse.
struct Checks {
  std::function<bool(const std::string& agent)> agent_ok;
  std::function<void(const api::Schedule&)> schedule;
  std::function<void(bool read_only, const api::Role&)> role_ok;
};

using ValidationErrors = std::vector<api::ValidationError>;

// How far down a message of the API holds a workflow, at most: the hub's sync request to a node, a Space's automations,
// an automation and its last run. A valid workflow nests no deeper than the API can carry from there.
inline constexpr int kWorkflowEnclosingDepth = 4;

// Every problem, in a fixed order. None: the spec is valid.
ValidationErrors Validate(const api::Workflow& workflow, const Checks& checks);

// "path.field: message", joined with "; ".
std::string Describe(const ValidationErrors& errors);

// For Checks::role_ok: throws unless the role's agent can run headless with that model, effort and tools.
void RoleCheck(bool read_only, const api::Role& role);

}  // namespace orvane::flow
