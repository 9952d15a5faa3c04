/*
 * Answers reads of runs by joining what the store keeps with the progress held in memory, and
 * drops log paths whose files may be gone. A single read also adds the steps and plan of a
 * workflow and fetches the end of a log, which may mean a call to the node. Marking runs read
 * changes the inbox and returns the new unread count.
 */
#include "automations/runs/history.h"

#include "automations/workflows/planning.h"

namespace orvane::automations {
namespace {

constexpr uint32_t kDefaultListLimit = 50, kMaxListLimit = 500;
constexpr Duration kLogTailTimeout = 3s;

}  // namespace

api::ListRunsResponse History::List(const api::ListRunsRequest& request) {
  // Joining the two ids makes either one enough. The inbox needs neither.
  if (!request.inbox()) Require("workspace_id or automation_id", request.workspace_id() + request.automation_id());
  // A limit of 0 gives 50, and 1000 is cut to 500.
  const uint32_t limit = request.limit() ? std::min(request.limit(), kMaxListLimit) : kDefaultListLimit;
  RunTable& runs = core_.store.runs;
  api::ListRunsResponse response;
  for (api::Run& run : request.inbox() ? runs.InboxRuns(request.workspace_id(), request.unread_only(), limit)
                                       : runs.ListRuns(request.workspace_id(), request.automation_id(), limit)) {
    progress_.Enrich(run);
    ForgetSweptLogs(run, core_.clock.Now());
    *response.add_runs() = std::move(run);
  }
  return response;
}

api::GetRunResponse History::Get(const Context& ctx, const api::GetRunRequest& request) {
  api::GetRunResponse response;
  api::Run& run = *response.mutable_run() = core_.RequireRun(request.id());
  // The steps must be in place before swept logs are forgotten, or their log paths would stay in
  // the answer.
  addWorkflow(run);
  progress_.Enrich(run);
  ForgetSweptLogs(run, core_.clock.Now());
  response.set_log_tail(logTail(ctx, run, request.step_id()));
  return response;
}

void History::addWorkflow(api::Run& run) {
  const auto workflow = core_.store.runs.GetWorkflowRun(run.id());
  if (!workflow) return;
  const std::vector<StepRow> rows = core_.store.steps.RunSteps(run.id());
  for (const StepRow& row : rows) *run.add_steps() = row.step;

  const SpecRef spec = core_.specs.Load(workflow->spec);
  // The stored steps are still shown when the spec yields no workflow; just the definition and its
  // controls are left out.
  if (!spec->workflow) return;
  *run.mutable_workflow() = *spec->workflow;
  for (const flow::Control& control : PlanOf(core_.store, *workflow, *spec->workflow, rows).controls) {
    api::ControlStep& shown = *run.add_controls();
    shown.set_path(control.path);
    shown.set_step_id(control.step_id);
    shown.set_kind(control.kind);
    shown.set_note(control.note);
    shown.set_next(control.next);
  }
}

std::string History::logTail(const Context& ctx, const api::Run& run, const std::string& step_id) {
  // The stored tail is final once the subject has ended, so the node is not asked then. Otherwise
  // the live tail comes first, then the stored one, and the log file is read by its path when both
  // are empty.
  const auto best = [&](const NodeRun& on_node, const auto& subject, std::string kept) {
    if (IsFinal(subject.state()) && !kept.empty()) return kept;
    if (std::string live = on_node.Tail(ctx, kLogTailTimeout); !live.empty()) return live;
    return kept.empty() ? RepairUtf8(core_.host.LogTail(run.node_id(), subject.log_path(), kLogTailMaxBytes)) : kept;
  };
  if (step_id.empty()) {
    std::string kept = core_.store.runs.LogTail(run.id());
    // With neither a path nor a stored tail there is nothing to ask the node for.
    return run.log_path().empty() && kept.empty() ? "" : best(NodeRun(core_.host, run), run, std::move(kept));
  }
  const auto row = core_.store.steps.Get(step_id);
  // A step of another run is reported just like an unknown one.
  if (!row || row->run_id != run.id()) throw NotFound("step", step_id);
  return best(NodeRun(core_.host, run, *row), row->step, core_.store.steps.LogTail(step_id));
}

api::MarkRunsReadResponse History::MarkRead(const api::MarkRunsReadRequest& request) {
  const Strings ids(request.run_ids().begin(), request.run_ids().end());
  if (ids.empty() && !request.all()) throw Error(Code::kInvalidArgument, "run_ids or all is required");
  if (!ids.empty() && request.all()) throw Error(Code::kInvalidArgument, "run_ids and all are exclusive");
  if (request.unread() && request.all()) throw Error(Code::kInvalidArgument, "unread works only with run_ids");
  if (ids.size() > kMaxListLimit) throw Error(Code::kInvalidArgument, "too many run_ids");

  RunTable& runs = core_.store.runs;
  // A time of 0 takes the read mark away.
  const int64_t at_ms = request.unread() ? 0 : core_.clock.NowMs();
  request.all() ? runs.MarkInboxRead(request.workspace_id(), at_ms) : runs.MarkRead(ids, at_ms);
  api::MarkRunsReadResponse response;
  response.set_unread(runs.InboxUnread(request.workspace_id()));
  return response;
}

}  // namespace orvane::automations
