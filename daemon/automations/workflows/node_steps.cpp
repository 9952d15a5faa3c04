#include "automations/workflows/node_steps.h"

#include "automations/runs/node_run.h"
#include "automations/workflows/planning.h"

namespace orvane::automations {

void NodeSteps::Launch(const Context& ctx, WorkflowRun& run, StepRow& row, const flow::Action& action) {
  const Context launch = ctx.WithTimeout(kLaunchTimeout);
  const std::string& id = row.step.id();
  ReadyNode node;
  if (const auto error = Try([&] { node = core_.host.RunNode(launch, run.run.workspace_id()); })) {
    if (!ctx.Done()) log_.Fail(row, error->message());
    return;
  }
  if (!core_.store.runs.RunGoing(row.run_id)) return log_.Cancel(row);
  if (!pin(run, RunNodeID(node.id))) return log_.Fail(row, "the Space moved to another node during the run");

  StepTable& steps = core_.store.steps;
  // Unmarked, it is taken for one that was never sent: planned again, under another id.
  if (!log::TryOrWarn([&] { steps.MarkStepDispatched(id); }, "automations: отметка шага не записана", "step", id)) {
    return;
  }
  row.start_unanswered = true;
  std::optional<api::RunStatus> status;
  if (const auto error = Try([&] { status = StartOn(launch, *node.service, stepSpec(run, row, action)); })) {
    // A start cut short by the daemon's end, or one that the node left unanswered, may still reach the node, so the
    // row keeps its mark: it is launched again under its own id once the node says that it has no record of it, and
    // never planned again under another.
    if (ctx.Done()) return;
    if (!StartMayHaveArrived(*error)) return log_.Fail(row, "start: " + error->message());
    log::Info("automations: старт шага не подтверждён узлом, его спросят о шаге", "step", id, "err", *error);
  } else {
    noteAnswered(row);  // even with no status: a node that has the step already says only that
    if (status) noteStarted(run, row, *status);
  }
}

void NodeSteps::noteAnswered(StepRow& row) {
  if (!row.start_unanswered) return;
  log::TryOrDebug([&] { core_.store.steps.MarkStepStartAnswered(row.step.id()); },
                  "automations: ответ узла о шаге не записан", "step", row.step.id());
  row.start_unanswered = false;
}

// The steps of a run share its worktrees, so they all go to the node of the first.
bool NodeSteps::pin(WorkflowRun& run, const std::string& node_id) {
  if (run.run.node_id() == node_id) return true;
  if (!run.run.node_id().empty() || HasDispatched(core_.store.steps.RunSteps(run.run.id()))) return false;
  core_.store.runs.PinNode(run.run.id(), node_id);
  run.run.set_node_id(node_id);
  return true;
}

api::RunSpec NodeSteps::stepSpec(const WorkflowRun& run, const StepRow& row, const flow::Action& action) {
  api::RunSpec spec;
  spec.set_run_id(row.step.id());
  spec.set_root_run_id(run.root);
  spec.set_workspace_id(run.run.workspace_id());
  spec.set_mode(run.mode);
  spec.set_full_access(run.full_access);
  spec.set_kind(action.kind);
  spec.set_step_path(action.path);
  spec.set_agent(action.agent);
  spec.set_prompt(action.prompt);
  spec.set_model(action.model);
  spec.set_effort(action.effort);
  if (action.tools) *spec.mutable_tools() = *action.tools;
  spec.set_resume_session_id(action.resume_session);
  spec.set_output_schema_json(action.schema_json);
  spec.set_command(action.command);
  spec.mutable_env()->insert(action.env.begin(), action.env.end());

  const std::string root_branch = BranchOfRun(core_.store, run);
  if (run.mode != api::AUTOMATION_MODE_CHANGES_CODE || root_branch.empty()) return spec;
  const auto branch_of = [&](const std::string& planned) {
    const std::string worktree = WorktreeName(run, planned);
    return worktree.empty() ? root_branch : root_branch + "--" + worktree;
  };
  spec.set_worktree(WorktreeName(run, action.worktree));
  spec.set_branch(branch_of(action.worktree));
  spec.set_base_branch(branch_of(action.fork_from));
  for (const std::string& source : action.merge_from) spec.add_merge_branches(branch_of(source));
  return spec;
}

void NodeSteps::noteStarted(const WorkflowRun& run, StepRow& row, const api::RunStatus& status) {
  if (IsFinal(status.state())) {
    takeResult(row, status);
    return log_.Finish(row);
  }
  TakeWhereabouts(row.step, status);
  core_.store.steps.ProgressStep(row.step);
  if (core_.store.runs.RunGoing(row.run_id)) return;
  // The run was cancelled during the launch, when there was nothing to stop yet.
  Try([&] { NodeRun(core_.host, run.run, row).Stop(); });
  log_.Cancel(row);
}

bool NodeSteps::Poll(const Context& ctx, const WorkflowRun& run, StepRow& row) {
  if (!row.dispatched) {
    if (log_.LaunchOverdue(row)) Drop(row);
    return false;
  }
  const NodeRun on_node(core_.host, run.run, row);
  api::RunStatus status;
  const auto error = Try([&] { status = on_node.Status(ctx); });
  if (ctx.Done() || (error && error->Is(ErrNodeUnavailable))) return false;
  if (error && error->code() == Code::kNotFound) {
    // The mark goes before the start, so a hub killed in between leaves a step that the node never recorded.
    if (MayStartAgain(row.step.log_path(), row.step.started_at_ms(), core_.clock.Now())) return true;
    log_.Fail(row, "lost on the node");
    return false;
  }
  if (IsFinal(status.state())) {
    takeResult(row, status);
    row.log_tail = on_node.Tail(ctx);
    log_.Finish(row);
    return false;
  }
  if (!error) {
    noteAnswered(row);
    log_.NoteProgress(row, status);
  }

  if (!row.timeout_min || core_.AwakeSince(row.step.started_at_ms()) < row.timeout_min * 1min) return false;
  if (!error) {
    Try([&] { on_node.Stop(); });
    row.log_tail = on_node.Tail(ctx);
  }
  log_.Fail(row, kTimedOut);
  return false;
}

void NodeSteps::Drop(const StepRow& row) {
  const std::string& id = row.step.id();
  log::TryOrWarn(
      [&] {
        if (row.dispatched) core_.store.steps.UnmarkStepDispatched(id);
        core_.store.steps.DeleteStep(id);
      },
      "automations: незапущенный шаг не снят", "step", id);
}

void NodeSteps::takeResult(StepRow& row, const api::RunStatus& status) {
  api::StepRun& step = row.step;
  const bool agent = step.kind() == api::STEP_KIND_AGENT, failed = status.state() == api::RUN_STATE_FAILED;
  if (agent) capacity_.quota.NoteAgent(step.agent(), status, core_.clock.Now());
  TakeResult(step, status, core_.clock.NowMs());
  // A step that ends between two looks is seen calling its tools only in its final status. One that a node read only
  // in part since it started again counts no less than was seen before.
  step.set_tool_calls(std::max(step.tool_calls(), status.tool_calls()));
  step.set_error(agent && failed ? FailureOf(status) : status.error());
  row.output = EllipsizeBytes(status.result_text(), kOutputMaxBytes);
  row.structured = status.structured_output();
  row.commits = status.commits_ahead();
  if (!failed) return;
  if (const auto slept =
          core_.BlameSleep(step.error(), step.error_kind(), step.started_at_ms(), step.finished_at_ms())) {
    step.set_error(*slept);
    step.clear_error_kind();
  }
}

}  // namespace orvane::automations
