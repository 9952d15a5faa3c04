/*
 * Turns stored runs into the short messages that Exchange puts into its requests. Outcomes and
 * WindowProgress cover the runs that a node's windows asked for, AgentRead answers a question
 * about one run, and SnapshotOf shows a Space as a whole. Runs and steps are read from the store
 * in full, cut to a list of fields by keepOnly, and have long texts shortened first. Nothing here
 * writes to the store.
 */
#include "automations/exchange/window_reports.h"

namespace orvane::automations {
namespace {

constexpr uint32_t kRecentRunsInSnapshot = 20;
constexpr size_t kGistMaxBytes = 300, kStepErrorMaxBytes = 200;

// Clears every field but those named.
void keepOnly(google::protobuf::Message& message, std::initializer_list<std::string_view> names) {
  const auto& reflection = *message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // Lists only the fields that are set. Names are compared as text at this level alone: a misspelt
  // name silently drops its field, and nested messages need a call of their own.
  reflection.ListFields(message, &fields);
  for (const auto* field : fields) {
    if (!IsOneOf(field->name(), names)) reflection.ClearField(&message, field);
  }
}

// The gist is the result text, or the output when there is none. It must be made before the
// trimming, which clears `output`: a run with no result text and 400 bytes of output keeps 300 of
// them and an ellipsis.
api::Run runSummary(api::Run run) {
  run.set_result_text(
      EllipsizeBytes(Trim(run.result_text().empty() ? run.output() : run.result_text()), kGistMaxBytes));
  keepOnly(run, {"id", "automation_id", "workspace_id", "state", "trigger", "reason", "scheduled_at_ms",
                 "started_at_ms", "finished_at_ms", "result_text", "pr_url", "branch", "agent", "error_kind",
                 "retry_of", "requested_by_session_id", "caller"});
  return run;
}

}  // namespace

std::vector<api::RunOutcome> WindowReports::Outcomes(const std::string& node_id) {
  auto outcomes = core_.store.requests.Outcomes(node_id, core_.clock.NowMs());
  for (api::RunOutcome& outcome : outcomes) addStepSummary(outcome);
  return outcomes;
}

std::vector<api::RunProgress> WindowReports::WindowProgress(const std::string& node_id) {
  std::vector<api::RunProgress> all;
  for (api::RunProgress& progress : core_.store.requests.ActiveWindowRuns(node_id)) {
    auto run = core_.store.runs.Get(progress.run().id());
    // The list and the run are two reads, so a run may be gone by the second; it is left out
    // without an error.
    if (!run) continue;
    // Enrich works on the full run, so it comes before the fields are cut.
    progress_.Enrich(*run);
    keepOnly(*run, {"id", "automation_id", "state", "waiting", "started_at_ms", "agent", "active_steps"});
    for (api::StepRun& step : *run->mutable_active_steps()) {
      keepOnly(step, {"id", "path", "kind", "state", "agent", "activity", "tool_calls", "started_at_ms"});
    }
    *progress.mutable_run() = std::move(*run);
    all.push_back(std::move(progress));
  }
  return all;
}

api::RunOutcome WindowReports::AgentRead(const std::string& space, const api::AgentResultRequest& request) {
  api::RunOutcome outcome;
  outcome.set_request_id(request.request_id());
  outcome.set_session_id(request.session_id());
  outcome.set_run_id(request.run_id());
  // Marks the reply as one that SyncDelivered must erase from memory instead of marking it in the
  // store.
  outcome.set_read(true);
  const auto run = core_.store.runs.Get(request.run_id());
  // A run of another Space gets the same reply as one that doesn't exist, and nothing else of it
  // is filled in.
  if (!run || run->workspace_id() != space) {
    outcome.set_reason(fmt::format("no run {} in this Space", request.run_id()));
    return outcome;
  }
  outcome.set_state(run->state());
  outcome.set_output(OutputOf(*run));
  outcome.set_pr_url(run->pr_url());
  outcome.set_reason(run->reason());
  outcome.set_automation_id(run->automation_id());
  // The name is empty when the store no longer has one for the automation.
  outcome.set_automation_name(core_.store.automations.NameOf(run->automation_id()).value_or(""));
  outcome.set_finished_at_ms(run->finished_at_ms());
  outcome.set_error_kind(run->error_kind());
  outcome.set_branch(run->branch());
  outcome.set_trigger(run->trigger());
  addStepSummary(outcome);
  return outcome;
}

// Each step once, as its last attempt went; merges are left out.
void WindowReports::addStepSummary(api::RunOutcome& outcome) {
  // Points into the outcome's own steps. A protobuf repeated message field keeps its elements in
  // place as it grows, so the pointers stay valid.
  std::map<std::string, api::StepRun*> by_path;
  for (StepRow& row : core_.store.steps.RunSteps(outcome.run_id())) {
    api::StepRun& step = row.step;
    if (step.kind() == api::STEP_KIND_MERGE) continue;
    step.set_error(EllipsizeBytes(step.error(), kStepErrorMaxBytes));
    keepOnly(step, {"path", "kind", "agent", "state", "attempt", "error"});
    api::StepRun*& entry = by_path[step.path()];
    // A path gets its place at its first row, and later rows overwrite it: attempt 1 failed and
    // attempt 2 running leave one entry with attempt 2. This relies on RunSteps giving attempts in
    // order.
    if (!entry) entry = outcome.add_steps();
    *entry = std::move(step);
  }
}

api::SpaceAutomations WindowReports::SnapshotOf(const std::string& node_space, const std::string& space) {
  api::SpaceAutomations snapshot;
  snapshot.set_workspace_id(node_space);
  *snapshot.mutable_automations() = views_.Visible(space, Detail::kShort);
  // If this read fails, the snapshot still goes out with its automations. A failure of Visible
  // above isn't caught here, and costs the caller this Space's snapshot.
  log::TryOrWarn(
      [&] {
        for (api::Run& run : core_.store.runs.RecentTopLevel(space, kRecentRunsInSnapshot)) {
          *snapshot.add_recent_runs() = runSummary(std::move(run));
        }
      },
      "automations: недавние прогоны для снимка не прочитаны", "workspace", space);
  return snapshot;
}

}  // namespace orvane::automations
