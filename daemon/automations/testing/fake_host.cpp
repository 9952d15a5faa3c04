/*
 * Answers the run service's calls from a table in memory, so that a run moves on only as a test
 * has scripted or reported it. StartRun puts a status in the table, GetRunStatus reads it back and
 * CleanupRun removes it. Each of these calls passes through reach(), which refuses it while the
 * node is down and otherwise keeps the state locked until the call returns. The host half hands
 * out that one node and the places and limits that a test has set.
 */
#include "automations/testing/fake_host.h"

#include "base/net.h"

namespace orvane::automations {

Locked<FakeNode::State> FakeNode::reach() {
  if (down) throw Error(ErrDial, "connection refused").WithCode(Code::kUnavailable);
  return state_.Lock();
}

api::StartRunResponse FakeNode::StartRun(const Context&, const api::StartRunRequest& request) {
  const api::RunSpec& spec = request.spec();
  // Runs before the state is locked, so the hook may use the node's own accessors, and a throw
  // from it leaves no trace of the run. It runs even while the node is down.
  if (before_start) before_start(spec);
  const auto state = reach();
  if (state->statuses.contains(spec.run_id())) throw Error(Code::kAlreadyExists, "run already exists");
  state->started.push_back(spec);
  // The scripted status goes into the table, but the reply below says RUNNING whatever it is: a
  // scripted end is first seen by a poll.
  state->statuses[spec.run_id()] = script ? script(spec) : Running();
  api::StartRunResponse response;
  *response.mutable_status() = Running();
  response.mutable_status()->set_log_path("/logs/" + spec.run_id());
  return response;
}

api::GetRunStatusResponse FakeNode::GetRunStatus(const Context&, const api::GetRunStatusRequest& request) {
  const auto state = reach();
  // A run that was lost or cleaned up is told apart from a node that is down: kNotFound here,
  // kUnavailable from reach().
  if (!state->statuses.contains(request.run_id())) throw Error(Code::kNotFound, "run not found");
  api::GetRunStatusResponse response;
  *response.mutable_status() = state->statuses[request.run_id()];
  if (request.log_tail_bytes()) response.mutable_status()->set_log_tail("the log of " + request.run_id());
  return response;
}

api::StopRunResponse FakeNode::StopRun(const Context&, const api::StopRunRequest& request) {
  if (before_stop) before_stop(request.run_id());
  const auto state = reach();
  // Stopping an unknown run still succeeds but is not listed. The status stays as it was, so the
  // run ends only when a test reports it.
  if (state->statuses.contains(request.run_id())) state->stopped.push_back(request.run_id());
  return {};
}

api::CleanupRunResponse FakeNode::CleanupRun(const Context&, const api::CleanupRunRequest& request) {
  const auto state = reach();
  // Listed even when the run is unknown, so a repeated cleanup shows up twice.
  state->cleaned.push_back(request.run_id());
  state->statuses.erase(request.run_id());
  return {};
}

ReadyNode FakeHost::RunNode(const Context&, const std::string&) {
  if (node_id.empty()) throw Error(ErrNodeUnavailable, "node unavailable: the VM did not start");
  return {node_id, node};
}

std::optional<Place> FakeHost::PlaceOf(const Context&, const std::string& workspace_id) {
  return places.contains(workspace_id) ? std::optional(places.at(workspace_id)) : std::nullopt;
}

void FakeHost::SetLimit(api::LimitKind kind, double used_percent, Time resets_at) {
  limits = {{}};
  limits[0].set_agent("claude");
  api::LimitWindow& window = *limits[0].add_windows();
  window.set_kind(kind);
  window.set_used_percent(used_percent);
  window.set_resets_at_ms(UnixMs(resets_at));
}

api::RunStatus Running(const std::string& activity) {
  api::RunStatus status;
  status.set_state(api::RUN_STATE_RUNNING);
  status.set_activity(activity);
  return status;
}

api::RunStatus Succeeded(const std::string& result, uint32_t commits) {
  api::RunStatus status;
  status.set_state(api::RUN_STATE_SUCCEEDED);
  status.set_result_text(result);
  status.set_commits_ahead(commits);
  return status;
}

api::RunStatus Failed(const std::string& error, const std::string& kind) {
  api::RunStatus status;
  status.set_state(api::RUN_STATE_FAILED);
  status.set_exit_code(1);
  status.set_error(error);
  status.set_error_kind(kind);
  return status;
}

}  // namespace orvane::automations
