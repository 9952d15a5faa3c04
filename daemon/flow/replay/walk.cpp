/*
 * Replays a workflow from its entry against the log of attempts and plans what to start next. Each
 * Walk makes one pass: walkGraph() follows the steps of a graph, walkStep() hands each to its
 * kind, and loops and branches call walkGraph() again for their bodies. Control steps are decided
 * anew in each replay, while new attempts go through dispatch(), which checks the limits and
 * answers with a wait. The plan, the failure reason and the counters are shared by the whole walk.
 */
#include "flow/replay/walk.h"

#include "base/collections.h"
#include "base/error.h"
#include "flow/conditions.h"
#include "flow/graph.h"

namespace orvane::flow {
namespace {

constexpr size_t kControlValueRunes = 80;

// Nested loops of control steps wait for nothing, so only this bounds their walk.
constexpr size_t kMaxVisits = 500'000;

// What the attempts that one walk plans may hold in their texts; those beyond it wait for a later walk. The hub starts
// a few at a time, while nested concurrent loops can plan thousands, each with the variables of its shell.
constexpr size_t kMaxPlannedBytes = 64 << 20;

size_t variableBytes(const Variables& variables) {
  size_t bytes = 0;
  for (const auto& [name, value] : variables) bytes += name.size() + value.size();
  return bytes;
}

// Any() does not hold for an empty list, but a break or an assignment without conditions applies.
bool emptyOrHolds(const ConditionGroups& when, const Scope& scope) { return when.empty() || Any(when, scope); }

}  // namespace

Plan Replay(const api::Workflow& workflow, Variables vars, std::span<const StepRecord> log, const Options& options) {
  try {
    // `vars` is not moved into the scope, because the handler below still has to return it.
    return Walk(workflow, log, options).Run(Scope(vars));
  } catch (const Error& error) {  // a text grew beyond all reason
    return {.done = Outcome{.reason = error.message()}, .vars = std::move(vars)};
  }
}

Walk::Walk(const api::Workflow& workflow, std::span<const StepRecord> log, const Options& options)
    : workflow_(workflow), options_(options), log_(log) {
  for (const StepRecord& record : log) {
    // Transient failures do not count as agent steps, yet their cost and tokens do.
    agent_attempts_ += record.kind == api::STEP_KIND_AGENT && !record.transient();
    cost_usd_ += record.cost_usd;
    tokens_ += record.tokens;
  }
}

Plan Walk::Run(Scope scope) && {
  const Status status = walkGraph(workflow_.graph(), {.vars = scope});
  // Merges are planned even while draining, so the run has drained only when nothing is planned
  // and nothing runs.
  const bool drained_out = drained_ && plan_.dispatch.empty() && !log_.Running("");
  if (status == Status::kFail) {
    plan_.done = {.reason = reason_};
  } else if (status != Status::kWait || drained_out) {
    plan_.done = {true, std::string(drained_ ? kDrainedReason : ""), scope.Render(workflow_.output())};
  }
  // A run that has ended starts nothing, not even what was planned before a failure was met.
  if (plan_.done) plan_.dispatch.clear();
  plan_.vars = scope.ToVariables();
  return std::move(plan_);
}

// Returns kOk at the end of the graph, also for one without steps. Waits, breaks and failures that
// are not handled here go to the caller.
Walk::Status Walk::walkGraph(const api::Graph& graph, const Frame& frame) {
  std::string id = EntryOf(graph);
  for (size_t visited = 0; !id.empty(); ++visited) {
    // Without a cycle no step comes twice, so the bound is never met. With two steps where b leads
    // to itself, the visits are a, b, b, b, and the fifth fails.
    if (visited >= graph.steps().size() + 2) {
      return fail(fmt::format("graph loops through {}: repeat with a loop step", Quote(id)));
    }
    if (++visits_ > kMaxVisits) return failFatally(fmt::format("limit: {} steps", kMaxVisits));
    const api::Step* step = Find(graph.steps(), id);
    if (!step) return fail(fmt::format("step {} not found", Quote(id)));

    std::string next = step->next();
    const Status status = walkStep({frame, id, frame.prefix + id, *step}, next);
    // allow_failure goes on with the step's `next`, even if on_failure is set as well. A fatal
    // failure passes both by. The reason is cleared because fail() would otherwise keep it over a
    // later one.
    if (status == Status::kFail && !fatal_ && (step->allow_failure() || !step->on_failure().empty())) {
      reason_.clear();
      if (!step->allow_failure()) next = step->on_failure();
    } else if (status != Status::kOk) {
      return status;
    }
    id = std::move(next);
  }
  return Status::kOk;
}

// Only a switch changes `next`; for the other kinds it stays as the step has it.
Walk::Status Walk::walkStep(const Visit& at, std::string& next) {
  switch (at.step.config_case()) {
    case api::Step::kAgent:
      return agentStep(at);
    case api::Step::kShell:
      return shellStep(at);
    case api::Step::kCall:
      return callStep(at);
    case api::Step::kLoop:
      return loopStep(at);
    case api::Step::kParallel:
      return parallelStep(at);
    case api::Step::kBreak:
      return breakStep(at);
    case api::Step::kSwitch:
      next = switchStep(at);
      return Status::kOk;
    case api::Step::kSetVariable:
      setVariables(at);
      return Status::kOk;
    default:
      return fail(fmt::format("step {} has no config", Quote(at.path)));
  }
}

Walk::Status Walk::breakStep(const Visit& at) {
  const bool taken = emptyOrHolds(at.step.break_().when(), at.frame.vars);
  control(at, "break", taken ? "taken" : "not taken");
  return taken ? Status::kBreak : Status::kOk;
}

// The first case that holds wins, and the note counts cases from 1. Without a match the default
// step follows, or else the step's own `next`.
std::string Walk::switchStep(const Visit& at) {
  const auto decide = [&](std::string note, const std::string& next) {
    control(at, "switch", std::move(note), next);
    return next;
  };
  const api::SwitchStep& choice = at.step.switch_();
  for (int i = 0; i < choice.cases_size(); ++i) {
    if (Any(choice.cases(i).when(), at.frame.vars))
      return decide(fmt::format("case {}", i + 1), choice.cases(i).next_step());
  }
  return choice.default_step().empty() ? decide("no case", at.step.next()) : decide("default", choice.default_step());
}

void Walk::setVariables(const Visit& at) {
  Strings notes;
  for (const api::Assignment& assignment : at.step.set_variable().assignments()) {
    if (!emptyOrHolds(assignment.when(), at.frame.vars)) continue;
    std::string value = at.frame.vars.Render(assignment.value());
    notes.push_back(assignment.variable() + " = " + EllipsizeRunes(value, kControlValueRunes));
    // Set at once, so later assignments of the same step see it. Only the note is shortened.
    at.frame.vars.Set(assignment.variable(), std::move(value));
  }
  control(at, "set_variable", Join(notes, "; "));
}

// failAfterSiblings() subtracts the same sum that dispatch() added, so the texts of an action must
// not change in between.
size_t Walk::textBytes(const Action& action) {
  return action.prompt.size() + action.schema_json.size() + action.command.size() + variableBytes(action.env) +
         variableBytes(action.call_inputs);
}

// Returns a wait or a fatal failure, never success: the result of an attempt can only come from a
// later log.
Walk::Status Walk::dispatch(const Visit& at, Action action) {
  if (options_.drain) {
    drained_ = true;
    return Status::kWait;
  }
  if (action.kind == api::STEP_KIND_AGENT) {
    const uint32_t limit = options_.max_agent_steps ? options_.max_agent_steps : kDefaultMaxAgentSteps;
    // Also counts what this walk has planned: with a limit of 1 and an empty log, the first agent
    // step passes and the second fails. Cost and tokens come from the log alone, and zero means no
    // limit for them.
    if (agent_attempts_++ >= limit) return failFatally(fmt::format("limit: {} agent steps", limit));
  }
  if (options_.max_cost_usd > 0 && cost_usd_ >= options_.max_cost_usd) {
    return failFatally(fmt::format("limit: cost ${:.2f}", options_.max_cost_usd));
  }
  if (options_.max_tokens > 0 && tokens_ >= options_.max_tokens) {
    return failFatally(fmt::format("limit: {} tokens", options_.max_tokens));
  }
  const size_t bytes = textBytes(action);
  // The first action always passes, or one larger than the whole allowance would wait forever. The
  // min() keeps the unsigned subtraction from wrapping around once such an action is planned.
  if (!plan_.dispatch.empty() && bytes > kMaxPlannedBytes - std::min(planned_bytes_, kMaxPlannedBytes)) {
    // The step was counted above but is not started, so its place is given back.
    if (action.kind == api::STEP_KIND_AGENT) --agent_attempts_;
    held_back_ = true;
    return Status::kWait;
  }
  planned_bytes_ += bytes;
  const StepRecord* last = log_.Last(at.path);
  action.path = at.path;
  action.step_id = at.id;
  // Attempts count from 1, and a retry follows the last one logged.
  action.attempt = last ? last->attempt + 1 : 1;
  action.worktree = at.frame.worktree;
  action.fork_from = at.frame.parent_worktree;
  action.timeout_minutes = at.step.timeout_minutes();
  plan_.dispatch.push_back(std::move(action));
  return Status::kWait;
}

void Walk::control(const Visit& at, std::string kind, std::string note, std::string next) {
  plan_.controls.push_back({at.path, at.id, std::move(kind), std::move(note), std::move(next)});
}

Walk::Status Walk::fail(std::string reason) {
  // The first reason stays, so failures met on the way out do not cover up the cause.
  if (reason_.empty()) reason_ = std::move(reason);
  return Status::kFail;
}

Walk::Status Walk::failFatally(std::string reason) {
  // Keeps allow_failure and on_failure from handling the failure, and failAfterSiblings() from
  // waiting for siblings.
  fatal_ = true;
  return fail(std::move(reason));
}

Walk::Status Walk::failAttempt(std::string_view subject, const StepRecord& record, std::string_view fallback) {
  return fail(fmt::format("{}: {}", subject, IsBlank(record.error) ? fallback : record.error));
}

}  // namespace orvane::flow
