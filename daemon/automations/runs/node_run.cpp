/*
 * Wraps the calls to a node about one run or step, and holds the rules for when a start may be
 * repeated and when logs count as gone. Both rest on how long a node keeps old runs.
 */
#include "automations/runs/node_run.h"

#include "base/net.h"
#include "runs/runner.h"

namespace orvane::automations {
namespace {

template <class Request>
Request requestFor(const std::string& run_id) {
  Request request;
  request.set_run_id(run_id);
  return request;
}

// A node's clock may be ahead of the hub's.
constexpr Duration kClockSkewAllowance = 24h;

}  // namespace

bool MayStartAgain(std::string_view log_path, int64_t started_at_ms, Time now) {
  return log_path.empty() && !MayBeSwept(started_at_ms, now);
}

bool ForgetSweptLogs(api::Run& run, Time now) {
  if (!IsFinal(run.state()) || !MayBeSwept(run.started_at_ms(), now)) return false;
  run.clear_log_path();
  for (api::StepRun& step : *run.mutable_steps()) step.clear_log_path();
  return true;
}

bool MayBeSwept(int64_t started_at_ms, Time now) {
  // The allowance brings the cutoff forward by a day, because a node whose clock is 24h ahead
  // sweeps that much earlier by ours. A start time of 0 therefore counts as long swept.
  return now - FromUnixMs(started_at_ms) >= runs::kRetainFor - kClockSkewAllowance;
}

bool StartMayHaveArrived(const Error& error) {
  const bool unanswered = error.code() == Code::kUnavailable || error.code() == Code::kDeadlineExceeded;
  // A failed dial or a node known to be unavailable means that the request never left, so such a
  // start cannot be running.
  return unanswered && !error.Is(ErrDial) && !error.Is(ErrNodeUnavailable);
}

api::RunStatus NodeRun::Status(const Context& ctx) const {
  return host_.NodeByID(node_id_)
      ->GetRunStatus(ctx.WithTimeout(kNodeCallTimeout), requestFor<api::GetRunStatusRequest>(id_))
      .status();
}

void NodeRun::Cleanup(const Context& ctx) const {
  host_.NodeByID(node_id_)->CleanupRun(ctx.WithTimeout(kNodeCallTimeout), requestFor<api::CleanupRunRequest>(id_));
}

void NodeRun::Stop() const {
  host_.NodeByID(node_id_)->StopRun(Timeout(kNodeCallTimeout), requestFor<api::StopRunRequest>(id_));
}

std::string NodeRun::Tail(const Context& ctx, Duration limit) const {
  auto request = requestFor<api::GetRunStatusRequest>(id_);
  request.set_log_tail_bytes(kLogTailMaxBytes);
  std::string tail;
  Try([&] { tail = host_.NodeByID(node_id_)->GetRunStatus(ctx.WithTimeout(limit), request).status().log_tail(); });
  // The tail is limited in bytes, so it may begin in the middle of a character.
  return RepairUtf8(tail);
}

std::optional<api::RunStatus> StartOn(const Context& ctx, rpc::RunService& node, api::RunSpec spec) {
  api::StartRunRequest request;
  *request.mutable_spec() = std::move(spec);
  try {
    return node.StartRun(ctx, request).status();
  } catch (const Error& error) {
    // Other errors go on to the caller, who has to decide whether the start may have arrived.
    if (error.code() != Code::kAlreadyExists) throw;
    return std::nullopt;
  }
}

std::string FailureOf(const api::RunStatus& status) {
  return status.error().empty() ? fmt::format("exit code {}", status.exit_code()) : status.error();
}

}  // namespace orvane::automations
