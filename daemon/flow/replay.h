// The replay engine. It keeps nothing between calls: it walks the graph from its entry, takes the logged result
// wherever an attempt exists, and stops wherever the run has to wait.
//
// A step's path is its id behind "<loop>[<index>]/" and "<parallel>{<branch>}/" for what encloses it. Merges have the
// paths "<parallel>/merge" and "<loop>[<index>]/@merge".
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/text.h"
#include "flow/spec.h"
#include "flow/variables.h"

namespace orvane::flow {

inline constexpr std::string_view kDrainedReason = "stopped by the user: finished what was running";

// In the limits, 0 means the default (steps, hours) or none (cost, tokens).
struct Options {
  bool code = false;  // the run changes code: what runs side by side gets worktrees and merge steps
  uint32_t max_agent_steps = 0;
  double max_cost_usd = 0;
  uint64_t max_tokens = 0;
  uint32_t quota_wait_hours = 0;
  bool drain = false;  // finish what is running, start nothing new
};

// One attempt of one step.
struct StepRecord {
  // A failure that is not the step's fault, and does not count against the run's agent steps.
  bool transient() const { return done && !ok && (error_kind == "infra" || error_kind == "quota"); }

  std::string path;
  uint32_t attempt = 1;
  api::StepKind kind = api::STEP_KIND_UNSPECIFIED;
  bool done = false, ok = false;
  int32_t exit_code = 0;
  std::string output;
  std::string structured;  // the JSON answer that an agent reported
  std::string error, role, worktree, session_id;
  double cost_usd = 0;
  int64_t tokens = 0;
  std::string error_kind;  // "infra" and "quota" are retried, "auth" ends the run
  int64_t finished_at_ms = 0;
};

// One attempt to start. An empty worktree name stands for the run's own worktree.
struct Action {
  std::string path, step_id;
  uint32_t attempt = 1;
  api::StepKind kind = api::STEP_KIND_UNSPECIFIED;

  std::string role, agent, model, effort;
  std::optional<api::RoleTools> tools;
  std::string prompt, schema_json, resume_session;

  std::string command;
  Variables env;

  std::string worktree, fork_from;
  std::string merge_into;
  Strings merge_from;

  std::string call;
  Variables call_inputs;

  uint32_t timeout_minutes = 0;
  int64_t not_before_ms = 0;
  std::string retry_cause;  // what failed the attempt before, for one that waits for `not_before_ms`
};

struct Outcome {
  bool ok = false;
  std::string reason, output;
};

// One decision of a control step.
struct Control {
  std::string path, step_id;
  std::string kind;  // "break", "switch", "set_variable" or "loop"
  std::string note, next;
};

struct Plan {
  std::vector<Action> dispatch;
  std::optional<Outcome> done;  // after a fatal failure attempts may still be running; the caller stops them
  Variables vars;               // as far as the log reaches
  std::vector<Control> controls;
};

// `log` is every attempt of the run, in any order.
Plan Replay(const api::Workflow& workflow, Variables vars, std::span<const StepRecord> log, const Options& options);

// The worktree of a parallel branch, or of a concurrent iteration (its index): "p8eb8d6c9-api-gateway".
std::string BranchWorktree(std::string_view fork_path, std::string_view branch);

}  // namespace orvane::flow
