// The steps that walk graphs of their own: loops and parallel branches.
#include "base/crypto.h"
#include "base/regex.h"
#include "flow/conditions.h"
#include "flow/graph.h"
#include "flow/replay/reducer.h"
#include "flow/replay/walk.h"

namespace orvane::flow {
namespace {

// Counts raw digest bytes, so the name shows eight hex digits; the slug's limit counts characters.
constexpr size_t kWorktreeHashBytes = 4, kWorktreeSlugBytes = 24;

// `items` is empty for a while loop, so it is indexed only when the loop has an iteration. The
// index starts at 0.
void bindIteration(const api::LoopStep& loop, const json::Array& items, size_t index, Scope& vars) {
  if (loop.has_iteration()) vars.Set(loop.iteration().item_variable(), JsonText(items[index]));
  vars.Set(loop.index_variable(), std::to_string(index));
}

}  // namespace

// The name follows from the arguments alone, so each replay finds the same worktree again. Branch
// "API Gateway" of step "fan" hashes `fan{API Gateway}` and becomes "p8eb8d6c9-api-gateway". The
// hash keeps apart branches whose slugs are equal, such as "a b" and "a-b".
std::string BranchWorktree(std::string_view fork_path, std::string_view branch) {
  static const Regex others("[^a-z0-9]+");
  const std::string hash = Sha1(fmt::format("{}{{{}}}", fork_path, branch));
  const std::string slug = others.ReplaceAll(ToLower(branch), "-");
  return fmt::format("p{}-{}", Hex(hash.substr(0, kWorktreeHashBytes)), Trim(slug, "-").substr(0, kWorktreeSlugBytes));
}

// An unset or blank source variable counts as an empty list, so the loop ends well after 0
// iterations. Text that does not parse, or parses to something other than an array or null, fails
// the step before an iteration starts.
Walk::Status Walk::loopStep(const Visit& at) {
  const api::LoopStep& loop = at.step.loop();
  std::optional<json::Value> list = json::Array();
  // Lives until the step returns, as long as the parsed list itself does.
  Scope::Charge listed = at.frame.vars.Charged();
  if (loop.has_iteration()) {
    const std::string& source = loop.iteration().source_variable();
    if (const auto text = at.frame.vars.Lookup(source); text && !IsBlank(*text)) {
      listed.Add(ParsedBytes(*text));
      list = ParseJson(*text);
    }
    if (!list || !(list->is_array() || list->is_null()))
      return fail(fmt::format("{}: {} is not a JSON array", at.path, source));
  }
  const json::Array& items = list->AsArray();
  // Zero means the general list limit here: 501 items with no max_iterations are refused. A while
  // loop has no items and passes.
  if (const size_t limit = loop.max_iterations() ? loop.max_iterations() : kMaxListItems; items.size() > limit) {
    return fail(fmt::format("{}: {} items, more than max_iterations {}", at.path, items.size(), limit));
  }

  // For a while loop max_iterations is the number of rounds itself, so zero gives none.
  const size_t rounds = loop.has_iteration() ? items.size() : loop.max_iterations();
  const bool concurrent = loop.has_iteration() && loop.concurrency() > 1;
  const auto [status, count, stop_reason] = concurrent ? loopConcurrently(at, items) : loopInTurn(at, items, rounds);
  if (status == Status::kOk) {
    // A waiting loop is noted even at 0 finished iterations, a failed one only if its count is
    // above 0.
    control(at, "loop", fmt::format("{} iteration(s){}{}", count, stop_reason.empty() ? "" : " · ", stop_reason));
  } else if (status == Status::kWait || count > 0) {
    control(at, "loop",
            concurrent ? fmt::format("{} of {} done · {} at once", count, rounds, loop.concurrency())
                       : fmt::format("iteration {} of {}", count, rounds));
  }
  return status;
}

// The copied frame still refers to the caller's variables, so an iteration sees what earlier ones
// set, and the item and index variables remain after the loop. Each replay walks again from
// iteration 0 and stops at the first that waits.
Walk::Progress Walk::loopInTurn(const Visit& at, const json::Array& items, size_t rounds) {
  const api::LoopStep& loop = at.step.loop();
  Frame frame = at.frame;
  Reducer reducer(loop.reducer(), frame.vars);
  Progress progress;
  while (progress.count < rounds && progress.stop_reason.empty()) {
    // Tested before each iteration, the first included, so a loop can end with no iterations at
    // all.
    if (Any(loop.while_().exit(), frame.vars)) {
      progress.stop_reason = "exit condition";
      break;
    }
    frame.prefix = fmt::format("{}[{}]/", at.path, progress.count);
    // The iteration gets the old count as its index, while the new count already includes it: a
    // wait in the first of three rounds is noted as "iteration 1 of 3".
    bindIteration(loop, items, progress.count++, frame.vars);
    const Status status = walkGraph(loop.body(), frame);
    // Returns before Finish(), so the output variable is set only by a loop that has ended.
    if (status == Status::kWait || status == Status::kFail) return {status, progress.count};
    // An iteration that breaks is still collected. Its "break" then replaces "max_iterations" if
    // it was also the last round.
    reducer.Collect(frame.vars);
    if (!loop.has_iteration() && progress.count == rounds) progress.stop_reason = "max_iterations";
    if (status == Status::kBreak) progress.stop_reason = "break";
  }
  reducer.Finish();
  return progress;
}

// Each iteration gets its own copy of the variables, and what it sets reaches the loop only
// through the reducer. Values are collected in list order, whichever iteration finishes first,
// because each replay folds them anew and drops the partial result while something still runs.
Walk::Progress Walk::loopConcurrently(const Visit& at, const json::Array& items) {
  const api::LoopStep& loop = at.step.loop();
  const size_t planned_before = plan_.dispatch.size();
  Scope reduced = at.frame.vars;  // neither the iterations nor a loop that waits may see the accumulator
  Reducer reducer(loop.reducer(), reduced);
  size_t running = 0, finished = 0;
  bool broken = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string prefix = fmt::format("{}[{}]/", at.path, i);
    // Iterations with a logged attempt are walked even after a break or while draining, so that
    // they can finish. New ones need a free place: with five items and a concurrency of 2, items 0
    // and 1 start, and item 2 starts once one of them is merged.
    if (!log_.Started(prefix)) {
      if (options_.drain && !broken) drained_ = true;
      if (broken || options_.drain || running >= loop.concurrency()) continue;
    }
    Scope vars = at.frame.vars;
    bindIteration(loop, items, i, vars);
    Frame frame = fork(at, vars, prefix, std::to_string(i));
    frame.session_scope = "#" + prefix;

    Status status = walkGraph(loop.body(), frame);
    if (status == Status::kFail) return {failAfterSiblings(at.path + "[", planned_before), finished};
    broken = broken || status == Status::kBreak;
    // A place is freed only once the iteration's changes are merged. The merge's path lies under
    // the iteration's prefix, so Started() and Running() see it too. A break becomes kOk here and
    // counts as finished.
    if (status != Status::kWait) status = merge(at, prefix + "@merge", {frame.worktree}, TrimSuffix(prefix, "/"));
    if (status == Status::kFail) return {status, finished};
    if (status == Status::kOk) reducer.Collect(vars);
    ++(status == Status::kOk ? finished : running);
  }
  if (running > 0) return {Status::kWait, finished};

  reducer.Finish();
  at.frame.vars = std::move(reduced);
  Progress progress{.count = finished, .stop_reason = broken ? "break" : ""};
  // Nothing runs and nothing broke the loop, so only draining can have held iterations back.
  if (!broken && finished < items.size()) {
    progress.stop_reason = fmt::format("stopped after {} of {}", finished, items.size());
  }
  return progress;
}

// Branches are visited by sorted name, so which one starts first, and whose value wins in the
// merge, is the same in each replay. The merged variables replace the step's own only when no
// branch waits.
Walk::Status Walk::parallelStep(const Visit& at) {
  const api::ParallelStep& parallel = at.step.parallel();
  const size_t limit = parallel.max_concurrency() ? parallel.max_concurrency() : parallel.branches().size();
  const size_t planned_before = plan_.dispatch.size();
  Scope merged = at.frame.vars;
  Strings worktrees;
  size_t running = 0;
  for (const auto& [name, graph] : Sorted(parallel.branches())) {
    Scope vars = at.frame.vars;
    const Frame frame = fork(at, vars, fmt::format("{}{{{}}}/", at.path, name), name);
    worktrees.push_back(frame.worktree);
    // A branch with a logged attempt is walked whatever the limit. Skipping needs a running
    // branch, so the list of worktrees is complete whenever the merge below is reached.
    if (running >= limit && !log_.Started(frame.prefix)) continue;
    const Status status = walkGraph(graph, frame);
    if (status == Status::kFail) return failAfterSiblings(at.path + "{", planned_before);
    // A break does not pass through to a loop around the parallel step.
    if (status == Status::kBreak) return fail(fmt::format("{}{{{}}}: break outside a loop", at.path, name));
    status == Status::kWait ? void(++running) : merged.Merge(at.frame.vars, vars);
  }
  if (running > 0) return Status::kWait;
  at.frame.vars = std::move(merged);
  return merge(at, at.path + "/merge", std::move(worktrees), at.path);
}

// The frame of a branch or a concurrent iteration. When the run changes code, it has a worktree of its own.
Walk::Frame Walk::fork(const Visit& at, Scope& vars, std::string prefix, std::string_view branch) const {
  return {.vars = vars,
          .prefix = std::move(prefix),
          .worktree = options_.code ? BranchWorktree(at.path, branch) : at.frame.worktree,
          .parent_worktree = options_.code ? at.frame.worktree : at.frame.parent_worktree,
          .session_scope = at.frame.session_scope};
}

// Brings forked worktrees back. That only saves finished work, so neither draining nor a budget holds it up.
Walk::Status Walk::merge(const Visit& at, const std::string& path, Strings worktrees, std::string_view subject) {
  if (!options_.code) return Status::kOk;
  const StepRecord* last = log_.Last(path);
  // Added directly, not through dispatch(), where draining and the limits are checked. Once a
  // record exists no second merge is planned; the step waits until that record is done.
  if (!last) {
    plan_.dispatch.push_back({.path = path,
                              .step_id = at.id,
                              .kind = api::STEP_KIND_MERGE,
                              .worktree = at.frame.worktree,
                              .fork_from = at.frame.parent_worktree,
                              .merge_into = at.frame.worktree,
                              .merge_from = std::move(worktrees)});
  }
  if (!last || !last->done) return Status::kWait;
  return last->ok ? Status::kOk : failAttempt(subject, *last, "merge failed");
}

// A failure lets the siblings that are running finish, and starts no more. A later replay meets it again.
Walk::Status Walk::failAfterSiblings(const std::string& prefix, size_t planned_before) {
  // The bytes must be given back before the actions are cut off, or they would go on filling the
  // room for texts. Merges hold no such texts, so they subtract the nothing that merge() added.
  for (size_t i = planned_before; i < plan_.dispatch.size(); ++i) planned_bytes_ -= textBytes(plan_.dispatch[i]);
  plan_.dispatch.resize(planned_before);
  if (fatal_ || !log_.Running(prefix)) return Status::kFail;
  // fail() keeps the first reason it is given, so a stale one would hide the reason of a later
  // failure in this walk.
  reason_.clear();
  return Status::kWait;
}

}  // namespace orvane::flow
