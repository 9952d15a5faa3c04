/*
 * Reduces a workflow to the flat Simple form at two levels of strictness. Legacy gives nothing
 * unless Runnable accepts the shape, while Summary takes any workflow and falls back to its
 * description or a step count. Both fill name, mode and schedule through commonFields, so the two
 * agree on them.
 */
#include "flow/simple.h"

#include "base/collections.h"
#include "base/text.h"
#include "flow/graph.h"

namespace orvane::flow {
namespace {

size_t countSteps(const api::Graph& graph) {
  size_t count = 0;
  for (const auto& [id, step] : graph.steps()) {
    // A container counts itself as well as its contents: a loop over two steps adds 3.
    count += 1 + (step.has_loop() ? countSteps(step.loop().body()) : 0);
    for (const auto& [name, branch] : step.parallel().branches()) count += countSteps(branch);
  }
  return count;
}

bool hasOtherTimingThanSchedules(const api::Workflow& workflow) {
  return std::ranges::any_of(workflow.triggers(), [](const api::Trigger& trigger) {
    return trigger.has_cron() || trigger.has_commit() || trigger.has_after();
  });
}

// What the flat form of every workflow has.
Simple commonFields(const api::Workflow& workflow) {
  Simple simple{.name = Trimmed(workflow.name()), .description = workflow.description(), .mode = workflow.mode()};
  if (simple.mode == api::AUTOMATION_MODE_UNSPECIFIED) simple.mode = api::AUTOMATION_MODE_READ_ONLY;
  if (const api::Trigger* trigger = FindIf(workflow.triggers(), std::mem_fn(&api::Trigger::has_schedule))) {
    simple.schedule = trigger->schedule();
  } else if (!hasOtherTimingThanSchedules(workflow)) {
    // MANUAL means that nothing else starts the workflow; with a cron, commit or after trigger the
    // schedule stays unset.
    simple.schedule.emplace().set_kind(api::SCHEDULE_KIND_MANUAL);
  }
  return simple;
}

}  // namespace

bool Runnable(const api::Workflow& workflow) {
  const auto& steps = workflow.graph().steps();
  // The size test must come first, since begin() of an empty map cannot be dereferenced.
  return steps.size() == 1 && steps.begin()->second.has_agent() && workflow.roles().size() == 1 &&
         workflow.inputs().empty() && !hasOtherTimingThanSchedules(workflow) &&
         std::ranges::count_if(workflow.triggers(), &api::Trigger::has_schedule) <= 1;
}

std::optional<Simple> Legacy(const api::Workflow& workflow) {
  if (!Runnable(workflow)) return std::nullopt;
  const api::AgentStep& step = workflow.graph().steps().begin()->second.agent();
  Simple simple = commonFields(workflow);
  simple.prompt = step.prompt();
  simple.timeout_minutes = workflow.limits().timeout_minutes();
  if (const api::Role* role = Find(workflow.roles(), step.role())) {
    simple.agent = role->agent();
    simple.model = role->model();
    simple.effort = role->effort();
    // Empty tools stay unset, so that having none has one form when Patch compares.
    if (!EmptyTools(role->tools())) simple.tools = role->tools();
  }
  return simple;
}

Simple Summary(const api::Workflow& workflow) {
  if (auto simple = Legacy(workflow)) return *simple;
  Simple simple = commonFields(workflow);
  simple.prompt = Trim(workflow.description());
  if (simple.prompt.empty()) simple.prompt = fmt::format("Scenario of {} steps", countSteps(workflow.graph()));
  // Protobuf maps have no fixed order; sorting by role name keeps the shown agent stable.
  if (!workflow.roles().empty()) simple.agent = Sorted(workflow.roles()).begin()->second.agent();
  return simple;
}

}  // namespace orvane::flow
