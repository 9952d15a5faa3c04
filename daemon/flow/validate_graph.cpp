/*
 * Checks a workflow's graph and every graph nested in its loops and parallel branches. CheckGraph
 * starts a GraphChecker on the outer graph. It finds the entry, checks the steps one by one, then
 * uses Search to find unreachable steps and cycles. A loop body or a branch gets a GraphChecker of
 * its own, with a longer path and its own answer to whether break is allowed, while all of them
 * append to the same Problems list.
 */
#include <set>

#include "base/collections.h"
#include "base/text.h"
#include "flow/checker.h"
#include "flow/conditions.h"
#include "flow/graph.h"
#include "flow/shell.h"

namespace orvane::flow {
namespace {

// A depth-first search along the transitions.
class Search {
 public:
  explicit Search(const api::Graph& graph) : graph_(graph) {}

  // Following a to b to c and back to b, the second visit to b finds its mark still true, so the
  // cycle closes at b. If two steps both lead to d, the second visit finds the mark false, and d
  // is no cycle. Marks stay between calls, so visits from several starts explore each step once.
  void Visit(const std::string& id) {
    const api::Step* step = Find(graph_.steps(), id);
    // An unknown target ends the walk quietly, because checkTarget reports it.
    if (!step || id.empty()) return;
    if (const auto [mark, first] = on_path_.emplace(id, true); first) {
      for (const std::string& target : Edges(*step)) Visit(target);
      // The iterator is still valid after the recursive calls have inserted more steps, which
      // std::map guarantees.
      mark->second = false;
    } else if (mark->second && cycle_.empty()) {
      cycle_ = id;
    }
  }

  bool visited(const std::string& id) const { return on_path_.contains(id); }
  const std::string& cycle() const { return cycle_; }  // where the first one found closes

 private:
  const api::Graph& graph_;
  // A step's key is present once it has been visited. Its value is true while the search is still
  // below that step.
  std::map<std::string, bool> on_path_;
  std::string cycle_;
};

// The variables that a graph's steps write, at any depth.
void collectOutputs(const api::Graph& graph, std::set<std::string>& names) {
  // Reading a config that the step does not have yields an empty default message, so no switch on
  // the kind is needed. Unset names gather as "" and are erased at the end, and the recursion
  // stops at the default body, which has no steps.
  for (const auto& [id, step] : graph.steps()) {
    names.insert({step.shell().output_variable(), step.shell().exit_code_variable(), step.agent().output_variable(),
                  step.call().output_variable(), step.loop().reducer().output_variable()});
    for (const api::Assignment& assignment : step.set_variable().assignments()) names.insert(assignment.variable());
    collectOutputs(step.loop().body(), names);
    for (const auto& [name, branch] : step.parallel().branches()) collectOutputs(branch, names);
  }
  names.erase("");
}

class GraphChecker {
 public:
  GraphChecker(const api::Workflow& workflow, Problems& problems, const api::Graph& graph, bool in_loop)
      : workflow_(workflow), problems_(problems), graph_(graph), in_loop_(in_loop) {}

  // A missing or unknown entry ends the check of this graph, since reachability means nothing
  // without a start. Its steps' own faults then show up after the entry is mended.
  void Check(const std::string& path) {
    const std::string entry = EntryOf(graph_);
    if (entry.empty()) {
      return problems_.Add(path, "entry",
                           "entry is required: the graph has several steps without incoming transitions");
    }
    if (!graph_.steps().contains(entry)) return problems_.Add(path, "entry", "entry {} is not a step", Quote(entry));

    const auto steps = Sorted(graph_.steps());
    for (const auto& [id, step] : steps) checkStep(path + ".steps." + id, id, step);

    // Two searches are needed. The one from the entry tells which steps are reachable, and the one
    // started from every step also finds a cycle among steps that the entry does not reach. At
    // most one cycle is reported per graph.
    Search from_entry(graph_), from_all(graph_);
    from_entry.Visit(entry);
    for (const auto& [id, step] : steps) {
      from_all.Visit(id);
      if (from_entry.visited(id)) continue;
      problems_.Add(path + ".steps." + id, "", "step {} is unreachable from entry {}", Quote(id), Quote(entry));
    }
    if (!from_all.cycle().empty()) {
      problems_.Add(path, "steps", "transitions form a cycle through {}: repeat work with a loop step",
                    Quote(from_all.cycle()));
    }
  }

 private:
  // An empty id means no transition and passes. Targets are looked up in this graph alone, so a
  // step in a loop body cannot lead to a step outside it.
  void checkTarget(const std::string& path, const std::string& field, const std::string& id) {
    if (!id.empty() && !graph_.steps().contains(id)) {
      problems_.Add(path, field, "{} {} is not a step of this graph", field, Quote(id));
    }
  }

  // Returns whether it is there.
  bool require(const std::string& path, const std::string& field, std::string_view value) {
    if (value.empty()) problems_.Add(path, field, "{} is required", field);
    return !value.empty();
  }

  void requireIdentifier(const std::string& path, const std::string& field, std::string_view value) {
    if (!IsPlainIdentifier(value)) problems_.Add(path, field, "{} must be a plain identifier", field);
  }

  void checkGroups(const std::string& path, const ConditionGroups& groups) {
    for (int i = 0; i < groups.size(); ++i) {
      for (int j = 0; j < groups[i].conditions_size(); ++j) {
        const std::string at = fmt::format("{}[{}].conditions[{}]", path, i, j);
        const api::Condition& condition = groups[i].conditions(j);
        require(at, "variable", condition.variable());
        if (condition.operator_() == api::CONDITION_OPERATOR_UNSPECIFIED)
          problems_.Add(at, "operator", "operator is required");
      }
    }
  }

  // The checks before the switch apply to steps of every kind, so a step with no config still has
  // its transitions, timeout and retry reported.
  void checkStep(const std::string& path, const std::string& id, const api::Step& step) {
    if (!IsPlainIdentifier(id)) problems_.Add(path, "", "step id {} must be a plain identifier", Quote(id));
    checkTarget(path, "next", step.next());
    checkTarget(path, "on_failure", step.on_failure());
    problems_.CheckTimeout(path, step.timeout_minutes());
    checkRetry(path, step);
    switch (step.config_case()) {
      case api::Step::kAgent:
        return checkAgent(path + ".agent", step.agent());
      case api::Step::kShell:
        return checkShell(path + ".shell", step.shell());
      case api::Step::kCall:
        return checkCall(path + ".call", step.call());
      case api::Step::kSwitch:
        return checkSwitch(path + ".switch", step.switch_());
      case api::Step::kLoop:
        return checkLoop(path + ".loop", step.loop());
      case api::Step::kBreak:
        // in_loop_ speaks of the nearest enclosing graph, not of any loop further out.
        if (!in_loop_) problems_.Add(path, "break", "break is only allowed inside a loop body");
        return checkGroups(path + ".break.when", step.break_().when());
      case api::Step::kSetVariable:
        return checkAssignments(path + ".set_variable", step.set_variable());
      case api::Step::kParallel:
        // Gets the bare path, because its first problem uses "parallel" as the field. The other
        // configs have their name added here.
        return checkParallel(path, step.parallel());
      case api::Step::CONFIG_NOT_SET:
        problems_.Add(path, "",
                      "step needs exactly one of agent, shell, call, switch, loop, break, set_variable, parallel");
    }
  }

  void checkRetry(const std::string& path, const api::Step& step) {
    if (step.has_retry() && !step.has_agent()) problems_.Add(path, "retry", "retry works only on agent steps");
    // Without a retry both numbers read as 0 and pass. They are checked on steps of other kinds
    // too, beside the complaint that retry does not belong there.
    if (step.retry().max_attempts() > kMaxRetryAttempts) {
      problems_.Add(path, "retry.max_attempts", "at most {} attempts", kMaxRetryAttempts);
    }
    if (step.retry().backoff_seconds() > kMaxRetryBackoffSeconds) {
      problems_.Add(path, "retry.backoff_seconds", "pause is longer than an hour");
    }
  }

  void checkAgent(const std::string& path, const api::AgentStep& agent) {
    if (!workflow_.roles().contains(agent.role())) {
      problems_.Add(path, "role", "role {} is not declared in roles", Quote(agent.role()));
    }
    // Trimmed first, so a prompt of blanks counts as missing.
    require(path, "prompt", Trim(agent.prompt()));
  }

  void checkShell(const std::string& path, const api::ShellStep& shell) {
    // CheckShell throws for a command such as eval {{r.s}}, where a variable's value would run as
    // code. It is tried just when there is a command.
    if (require(path, "run", Trim(shell.run()))) problems_.AddThrown(path, "run", [&] { CheckShell(shell.run()); });
  }

  void checkCall(const std::string& path, const api::CallStep& call) {
    // The first condition keeps a blank target in a workflow without a name from being reported as
    // a call to itself.
    if (require(path, "automation", Trim(call.automation())) && Trim(call.automation()) == Trim(workflow_.name())) {
      problems_.Add(path, "automation", "an automation cannot call itself");
    }
  }

  void checkSwitch(const std::string& path, const api::SwitchStep& choice) {
    for (int i = 0; i < choice.cases_size(); ++i) {
      const std::string at = fmt::format("{}.cases[{}]", path, i);
      checkTarget(at, "next_step", choice.cases(i).next_step());
      // checkTarget lets an empty id pass, so a case must be asked for its target separately.
      // default_step below has no such line and may stay empty.
      require(at, "next_step", choice.cases(i).next_step());
      checkGroups(at + ".when", choice.cases(i).when());
    }
    checkTarget(path, "default_step", choice.default_step());
  }

  void checkLoop(const std::string& path, const api::LoopStep& loop) {
    if (loop.has_iteration()) {
      require(path + ".iteration", "source_variable", loop.iteration().source_variable());
      requireIdentifier(path + ".iteration", "item_variable", loop.iteration().item_variable());
    } else if (loop.has_while_()) {
      // An unset limit reads as 0. A while loop must state one, but an iteration may leave it out.
      if (loop.max_iterations() == 0) problems_.Add(path, "max_iterations", "max_iterations is required for while");
      checkGroups(path + ".while.exit", loop.while_().exit());
    } else {
      problems_.Add(path, "", "loop needs iteration or while");
    }
    const auto checkLimit = [&](const std::string& field, uint32_t value, uint32_t limit) {
      if (value > limit) problems_.Add(path, field, "{} {} is above the limit {}", field, value, limit);
    };
    // An iteration may state up to 500 rounds and a while loop up to 20.
    checkLimit("max_iterations", loop.max_iterations(), loop.has_iteration() ? kMaxListItems : kMaxIterations);
    if (loop.has_iteration()) {
      checkLimit("concurrency", loop.concurrency(), kMaxConcurrency);
    } else if (loop.concurrency() > 1) {
      problems_.Add(path, "concurrency", "concurrency works only with iteration over a list");
    }
    if (loop.body().steps().empty()) return problems_.Add(path, "body", "loop body needs at least one step");
    // The body is a graph in its own right, with its own entry and its own transitions, and a
    // break directly in it is allowed.
    GraphChecker(workflow_, problems_, loop.body(), true).Check(path + ".body");
  }

  void checkAssignments(const std::string& path, const api::SetVariableStep& step) {
    for (int i = 0; i < step.assignments_size(); ++i) {
      const std::string at = fmt::format("{}.assignments[{}]", path, i);
      requireIdentifier(at, "variable", step.assignments(i).variable());
      checkGroups(at + ".when", step.assignments(i).when());
    }
  }

  void checkParallel(const std::string& path, const api::ParallelStep& parallel) {
    if (parallel.branches().size() < 2) problems_.Add(path, "parallel", "parallel needs at least two branches");
    std::map<std::string, std::string> writers;
    // Sorted order decides which branch is blamed: if x and y both write out, the problem is
    // placed at y, whatever order the spec has.
    for (const auto& [name, branch] : Sorted(parallel.branches())) {
      const std::string at = path + ".parallel.branches." + name;
      // Passing false refuses a break inside a branch even when the parallel step itself stands in
      // a loop body.
      GraphChecker(workflow_, problems_, branch, false).Check(at);
      // A set, so a variable that one branch writes several times is no clash with itself.
      std::set<std::string> outputs;
      collectOutputs(branch, outputs);
      for (const std::string& variable : outputs) {
        if (const std::string* other = Find(writers, variable)) {
          problems_.Add(at, "", "branches {} and {} both write variable {}", Quote(*other), Quote(name),
                        Quote(variable));
        }
        // The latest writer is kept, so if x, y and z all write out, the problems name x with y,
        // then y with z.
        writers[variable] = name;
      }
    }
  }

  const api::Workflow& workflow_;
  Problems& problems_;
  const api::Graph& graph_;
  const bool in_loop_;
};

}  // namespace

// The outermost graph is not a loop body, so a break directly in it is refused.
void CheckGraph(const api::Workflow& workflow, Problems& problems) {
  GraphChecker(workflow, problems, workflow.graph(), false).Check("graph");
}

}  // namespace orvane::flow
