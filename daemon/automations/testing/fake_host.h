// A hub with one node that runs nothing: a test says how each run goes. Thread-safe.
#pragma once

#include "automations/host.h"
#include "automations/model.h"
#include "base/sync.h"

namespace orvane::automations {

class FakeNode : public rpc::RunService {
 public:
  // The next status that the hub reads of a run, or of a step, that has been started.
  void Report(const std::string& id, api::RunStatus status) { state_.Lock()->statuses.at(id) = std::move(status); }
  void Lose(const std::string& id) { state_.Lock()->statuses.erase(id); }

  std::vector<api::RunSpec> started() const { return state_.Lock()->started; }
  Strings stopped() const { return state_.Lock()->stopped; }
  Strings cleaned() const { return state_.Lock()->cleaned; }

  api::StartRunResponse StartRun(const Context& ctx, const api::StartRunRequest& request) override;
  api::GetRunStatusResponse GetRunStatus(const Context& ctx, const api::GetRunStatusRequest& request) override;
  api::StopRunResponse StopRun(const Context& ctx, const api::StopRunRequest& request) override;
  api::CleanupRunResponse CleanupRun(const Context& ctx, const api::CleanupRunRequest& request) override;

  // Set these while the service is idle.
  std::function<void(const api::RunSpec&)> before_start;      // may throw
  std::function<api::RunStatus(const api::RunSpec&)> script;  // how each run has gone by the first poll
  std::function<void(const std::string& id)> before_stop;
  bool down = false;  // its calls are refused as by a node that does not listen: they never leave

 private:
  struct State {
    std::map<std::string, api::RunStatus> statuses;
    std::vector<api::RunSpec> started;
    Strings stopped, cleaned;
  };

  Locked<State> reach();

  Guarded<State> state_;
};

class FakeHost : public Host {
 public:
  std::vector<api::AgentLimits> AgentLimits(const Context&) override { return limits; }
  std::string LogTail(const std::string&, const std::string& path, size_t) override { return "the hub read " + path; }
  std::shared_ptr<rpc::RunService> NodeByID(const std::string&) override { return node; }
  bool NodeDown(const std::string& node_id) override { return !node_id.empty() && node->down; }
  ReadyNode RunNode(const Context& ctx, const std::string& workspace_id) override;
  std::optional<Place> PlaceOf(const Context& ctx, const std::string& workspace_id) override;
  bool AgentProposalsOff(const Context&, const std::string&) override { return proposals_off; }

  // The only window of `claude` that is known.
  void SetLimit(api::LimitKind kind, double used_percent, Time resets_at);

  // Set these while the service is idle.
  const std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::string node_id = "local";  // empty: the node cannot be made ready
  std::map<std::string, Place> places = {{"space", {}}, {"other", {}}, {"far", {.node_id = "server"}}};
  std::vector<api::AgentLimits> limits;
  bool proposals_off = false;
};

api::RunStatus Running(const std::string& activity = "");
api::RunStatus Succeeded(const std::string& result = "", uint32_t commits = 0);
api::RunStatus Failed(const std::string& error, const std::string& kind = "");

}  // namespace orvane::automations
