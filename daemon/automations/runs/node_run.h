// A single run, or a workflow's step, on the node that holds it. A short-lived handle; each call has its time limit.
#pragma once

#include "automations/host.h"
#include "automations/model.h"

namespace orvane::automations {

// For getting a node ready and starting something on it.
inline constexpr Duration kLaunchTimeout = 180s;
inline constexpr Duration kNodeCallTimeout = 15s;
inline constexpr uint32_t kLogTailMaxBytes = 16 * KiB;

class NodeRun {
 public:
  NodeRun(Host& host, const api::Run& run) : host_(host), node_id_(run.node_id()), id_(run.id()) {}
  NodeRun(Host& host, const api::Run& run, const StepRow& row)
      : host_(host), node_id_(run.node_id()), id_(row.step.id()) {}

  // These throw what the node says, or ErrNodeUnavailable when the hub no longer has it.
  api::RunStatus Status(const Context& ctx) const;
  void Cleanup(const Context& ctx) const;

  // Takes no context: once the hub has given a run up, the node must hear of it, whoever has left meanwhile.
  void Stop() const;

  // The end of its log; "" after any failure.
  std::string Tail(const Context& ctx, Duration limit = 2s) const;

 private:
  Host& host_;
  const std::string node_id_, id_;
};

// Nothing when the node has it already, from a start whose answer was lost.
std::optional<api::RunStatus> StartOn(const Context& ctx, rpc::RunService& node, api::RunSpec spec);

// For a start that the node does not know. Only one that it never answered for (it gives a log path in every answer
// to a start) was cut off before its record, by a kill, and so never ran; and only while the node would still keep
// that record, since what it ran and has swept since must not run again. Such a start is made again under its own id.
bool MayStartAgain(std::string_view log_path, int64_t started_at_ms, Time now);

// Whether the node's sweep of old runs may have removed the folder of a run or step that began then, by the node's
// clock, which may be ahead of ours.
bool MayBeSwept(int64_t started_at_ms, Time now);

// A run that changes code keeps its folder on the node until the node sweeps old runs; its steps began after it, and go
// with it. From then on their logs may be gone, and a finished run names none, nor do its steps. Their ends stay in the
// store. Whether it forgot them.
bool ForgetSweptLogs(api::Run& run, Time now);

// Whether a start that failed so may have reached the node all the same: it left, and no answer came back (the node
// was cut off, or marked down while the start waited). Whether it runs is then the node's to say once it answers: it
// is asked as a start that it never answered for, and started again under its id when it has no record of it.
bool StartMayHaveArrived(const Error& error);

// Why it failed, in words.
std::string FailureOf(const api::RunStatus& status);

// Into a Run or a StepRun: where it works, as far as the node knows.
void TakeWhereabouts(auto& target, const api::RunStatus& status) {
  if (!status.cwd().empty()) target.set_cwd(status.cwd());
  if (!status.log_path().empty()) target.set_log_path(status.log_path());
  if (!status.agent_session_id().empty()) target.set_agent_session_id(status.agent_session_id());
  if (!status.model().empty()) target.set_model(status.model());
}

// Into a Run or a StepRun: what both keep of a final status.
void TakeResult(auto& target, const api::RunStatus& status, int64_t now_ms) {
  TakeWhereabouts(target, status);
  target.set_state(status.state());
  target.set_exit_code(status.exit_code());
  target.set_error_kind(status.error_kind());
  target.set_cost_usd(status.cost_usd());
  target.set_input_tokens(status.input_tokens());
  target.set_output_tokens(status.output_tokens());
  target.set_finished_at_ms(status.finished_at_ms() ? status.finished_at_ms() : now_ms);
}

}  // namespace orvane::automations
