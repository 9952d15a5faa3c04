/*
 * Keeps in memory why runs wait and what single runs are doing, and adds this to runs read from
 * the store. The setters report whether anything changed, so that callers can skip needless
 * events. One lock guards both maps.
 */
#include "automations/runs/progress.h"

#include "base/collections.h"

namespace orvane::automations {

std::string Progress::WaitingOf(const std::string& run_id) const { return ValueOr(state_.Lock()->waiting, run_id); }

bool Progress::SetWaiting(const std::string& run_id, const std::string& reason) {
  const auto state = state_.Lock();
  // The exchange hands back the old reason, so storing the same one twice returns false the second
  // time. An empty reason removes the entry.
  return reason.empty() ? state->waiting.erase(run_id) > 0 : std::exchange(state->waiting[run_id], reason) != reason;
}

bool Progress::SetActivity(const std::string& run_id, const api::RunStatus& status) {
  const auto state = state_.Lock();
  // Has to be looked up before the next line, which creates the entry.
  const bool first = !state->activities.contains(run_id);
  Activity& activity = state->activities[run_id];
  const bool new_text = std::exchange(activity.text, status.activity()) != status.activity();
  const bool new_calls = std::exchange(activity.tool_calls, status.tool_calls()) != status.tool_calls();
  // The time belongs to the text: going from 3 to 4 tool calls with the same text reports a change
  // but leaves the time as it was.
  if (new_text) activity.at_ms = core_.clock.NowMs();
  return first || new_text || new_calls;
}

void Progress::Forget(const std::string& run_id) {
  const auto state = state_.Lock();
  state->waiting.erase(run_id);
  state->activities.erase(run_id);
}

void Progress::Enrich(api::Run& run) const {
  if (IsFinal(run.state())) return;
  run.set_waiting(WaitingOf(run.id()));
  if (run.state() != api::RUN_STATE_RUNNING) return;
  // A failed read is logged and does not fail the request; the run may then lack its active steps.
  log::TryOrDebug([&] { core_.store.runs.IsWorkflowRun(run.id()) ? addSteps(run) : addOnlyStep(run); },
                  "automations: шаги в полёте не прочитаны");
}

// Clients show a single run as a workflow of one step.
void Progress::addOnlyStep(api::Run& run) const {
  // Copied under the lock, which is released at the end of this statement. A run not polled yet
  // shows empty activity.
  const Activity activity = ValueOr(state_.Lock()->activities, run.id());
  api::StepRun& step = *run.add_active_steps();
  step.set_id(run.id());
  step.set_path(run.agent());
  step.set_step_id(run.agent());
  step.set_kind(api::STEP_KIND_AGENT);
  step.set_state(api::RUN_STATE_RUNNING);
  step.set_agent(run.agent());
  step.set_started_at_ms(run.started_at_ms());
  step.set_attempt(1);
  step.set_agent_session_id(run.agent_session_id());
  step.set_cwd(run.cwd());
  step.set_log_path(run.log_path());
  step.set_activity(activity.text);
  step.set_tool_calls(activity.tool_calls);
  step.set_activity_at_ms(activity.at_ms);
}

void Progress::addSteps(api::Run& run) const {
  for (StepRow& row : core_.store.steps.ActiveSteps(run.id())) *run.add_active_steps() = std::move(row.step);
  // These totals replace the figures on the run rather than adding to them.
  const Totals totals = core_.store.steps.LiveTotals(run.id());
  run.set_cost_usd(totals.cost_usd);
  run.set_input_tokens(totals.input_tokens);
  run.set_output_tokens(totals.output_tokens);
}

}  // namespace orvane::automations
