/*
 * Hands every run call to one runner_, from within Answering, and keeps no state besides it. The
 * runner reaches the rest of the node only through the two callbacks that it gets at construction.
 */
#include "node/run_rpcs.h"

#include "node/answers.h"

namespace orvane::node {
namespace {

constexpr Duration kSweepPeriod = 1h;

// Both callbacks hold the manager by reference, so it must outlive the runner. They ask the
// registry and the environment when they are called, so a run sees the values of that moment.
runs::RunnerOptions runnerOptions(session::Manager& manager, bool full_always) {
  return {.workspace_root = [&manager](const std::string& id) { return manager.registry().Root(id); },
          .headless_proc = [&manager](const std::string& id,
                                      const Strings& argv) { return manager.env().Headless(id, argv); },
          .full_always = full_always};
}

}  // namespace

RunRpcs::RunRpcs(session::Manager& manager, bool full_always)
    : runner_(manager.DataDir(), runnerOptions(manager, full_always)) {
  runner_.SweepEvery(kSweepPeriod);
}

// Answers with the status that Start returned, so the hub has a first state before it polls.
api::StartRunResponse RunRpcs::StartRun(const Context&, const api::StartRunRequest& request) {
  api::StartRunResponse response;
  *response.mutable_status() = Answering([&] { return runner_.Start(request.spec()); });
  return response;
}

api::GetRunStatusResponse RunRpcs::GetRunStatus(const Context&, const api::GetRunStatusRequest& request) {
  api::GetRunStatusResponse response;
  *response.mutable_status() = Answering([&] { return runner_.Status(request.run_id(), request.log_tail_bytes()); });
  return response;
}

api::StopRunResponse RunRpcs::StopRun(const Context&, const api::StopRunRequest& request) {
  // The empty reply carries no state of the run; GetRunStatus gives that.
  Answering([&] { runner_.Stop(request.run_id()); });
  return {};
}

api::CleanupRunResponse RunRpcs::CleanupRun(const Context&, const api::CleanupRunRequest& request) {
  Answering([&] { runner_.Cleanup(request.run_id()); });
  return {};
}

}  // namespace orvane::node
