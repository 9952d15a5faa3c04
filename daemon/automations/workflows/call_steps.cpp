/*
 * Runs a call step by admitting a child run, then copies the child's end back into the step. Start
 * resolves the callee by name, walks the caller's ancestors to refuse cycles and deep nesting, and
 * admits the child; whatever throws on that path becomes the step's error. Poll finds the child's
 * stored row through the child run id in the step, and changes nothing until that row is final.
 */
#include "automations/workflows/call_steps.h"

#include "automations/catalogue/approval.h"
#include "automations/workflows/planning.h"

namespace orvane::automations {
namespace {

constexpr int kMaxCallDepth = 3;

}  // namespace

void CallSteps::Start(const WorkflowRun& run, StepRow& row, const flow::Action& action) {
  if (const auto error = Try([&] { row.step.set_child_run_id(admitChild(run, row, action).id()); })) {
    return log_.Fail(row, error->message());
  }
  if (core_.store.runs.RunGoing(row.run_id)) return;
  // The caller was cancelled while the child was being admitted.
  endings_.Cancel(row.step.child_run_id());
  log_.Cancel(row);
}

api::Run CallSteps::admitChild(const WorkflowRun& run, const StepRow& row, const flow::Action& action) {
  const Record callee = findCallee(run, action.call);
  checkChain(run.run, callee.automation, action.call);
  const SpecRef spec = core_.specs.Of(callee.automation);
  if (!spec->workflow) throw Error("automation {}: {}", Quote(action.call), spec->load_error);
  // `also_store` ties the child's id to the step's stored row, while Start sets it on the row in
  // memory. The request borrows `run` and `row`, so it must not outlive this call.
  const RunRequest request{
      .trigger = api::RUN_TRIGGER_CALL,
      .caller = "call from " + run.run.id(),
      .inputs = action.call_inputs,
      .parent = &run,
      .worktree = WorktreeName(run, action.worktree),
      .also_store = [&](const api::Run& child) { core_.store.steps.MarkStepDispatched(row.step.id(), child.id()); },
  };
  return admission_.AdmitWorkflow(callee, *spec, request).value().run;
}

Record CallSteps::findCallee(const WorkflowRun& run, const std::string& name) {
  auto named = Wrapping("automations", [&] { return core_.store.automations.InSpace(run.run.workspace_id()); });
  // Namesakes are counted before approval is looked at, so an unapproved one also makes the name
  // ambiguous.
  std::erase_if(named, [&](const Record& record) { return Trim(record.automation.name()) != name; });
  if (named.empty()) throw Error("automation {} not found in this Space", Quote(name));
  if (named.size() > 1) throw Error("automation name {} is ambiguous: {} automations", Quote(name), named.size());
  if (!Approved(core_.store, named[0].automation)) throw Error("automation {} is not approved", Quote(name));
  return std::move(named[0]);
}

void CallSteps::checkChain(api::Run caller, const api::Automation& callee, const std::string& name) {
  // If D0 calls D1 and so on, D3 has three ancestors: the walk reaches D0 with `ancestors` at 3
  // and throws, so D3 cannot call D4. The cycle check comes first at each link and also catches a
  // direct call to itself.
  for (int ancestors = 0;; ++ancestors) {
    if (caller.automation_id() == callee.id()) throw Error("call cycle through {}", Quote(name));
    if (ancestors == kMaxCallDepth) throw Error("call depth is above {}", kMaxCallDepth);
    auto parent = core_.store.runs.Get(caller.parent_run_id());
    if (!parent) return;
    caller = std::move(*parent);
  }
}

void CallSteps::Poll(StepRow& row) {
  api::StepRun& step = row.step;
  // Without a child id the step is left alone until its launch is overdue; then the lookup finds
  // no run and the step fails.
  if (step.child_run_id().empty() && !log_.LaunchOverdue(row)) return;
  const auto child = core_.store.runs.Get(step.child_run_id());
  if (!child) return log_.Fail(row, "child run missing");
  if (!IsFinal(child->state())) return;

  const bool skipped = child->state() == api::RUN_STATE_SKIPPED;
  step.set_state(skipped ? api::RUN_STATE_FAILED : child->state());
  step.set_error((skipped ? "called automation skipped: " : "") + child->reason());
  step.set_finished_at_ms(core_.clock.NowMs());
  step.set_cost_usd(child->cost_usd());
  step.set_input_tokens(child->input_tokens());
  step.set_output_tokens(child->output_tokens());
  row.output = OutputOf(*child);
  row.commits = child->commits();  // it committed to the caller's branch
  log_.Finish(row);
}

}  // namespace orvane::automations
