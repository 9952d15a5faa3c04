// The automation service: the hub's one owner of automations and their runs. A thin front over the classes of this
// folder (see parts.h), which share one store and see the daemon only through their Host. Thread-safe.
#pragma once

#include "automations/changes/read_only_commands.h"
#include "automations/delivery/deliverer.h"
#include "automations/host.h"
#include "base/crypto.h"
#include "host/wake_guard.h"

namespace orvane::automations {

// How often the hub holds the exchange with each node.
inline constexpr Duration kSyncInterval = 5s;

// What is given by reference must outlive the service.
struct Options {
  Path data_dir;  // holds the store and settings.json
  Host& host;
  host::WakeGuard& wake;
  Clock& clock = Clock::Real();
  std::shared_ptr<Deliverer> deliver;  // without one, finished work stays committed and unpushed
  std::function<void(const api::AutomationRunEvent&, bool is_final)> emit;
  std::function<void(const api::AutomationProposedEvent&)> proposed;
  std::function<std::string()> new_id = NewUuid;
  bool no_jitter = false;
  CodeHost code_host;
};

struct Parts;

class Service : public rpc::AutomationService {
 public:
  // Throws when the store cannot be opened.
  explicit Service(const Options& options);
  ~Service() override;

  // Fires schedules and triggers and moves runs on, until `ctx` ends and the work under way has. May then be run again.
  // The runs are looked at only while one is queued or running; the schedules once a minute.
  void Run(const Context& ctx);

  // The store, around a live upgrade. What is kept in memory stays.
  void Close();
  void Reopen();

  // Whether a run is running at all, and on that node.
  bool Active();
  bool ActiveOn(const std::string& node_id);

  // Before a Space goes, and once it has gone. These only log their failures.
  void CancelWorkspace(const std::string& workspace_id);
  void ForgetWorkspace(const std::string& workspace_id);

  // One whole exchange with the windows of a node. Throws what the call to the node does.
  void SyncNode(const Context& ctx, const std::string& node_id, rpc::RunService& node, const NodeSpaces& spaces);

  // The same in two halves, for calling many nodes at once: what to send, and what follows from a call that succeeded.
  // Only the first may be called from several threads at a time.
  api::SyncAgentRequestsRequest SyncRequest(const std::string& node_id, const NodeSpaces& spaces);
  void HandleSync(const Context& ctx, const std::string& node_id, const NodeSpaces& spaces,
                  const api::SyncAgentRequestsRequest& sent, const api::SyncAgentRequestsResponse& response);

  api::ListAutomationsResponse ListAutomations(const Context&, const api::ListAutomationsRequest&) override;
  api::SaveAutomationResponse SaveAutomation(const Context&, const api::SaveAutomationRequest&) override;
  api::DeleteAutomationResponse DeleteAutomation(const Context&, const api::DeleteAutomationRequest&) override;
  api::ValidateAutomationResponse ValidateAutomation(const Context&, const api::ValidateAutomationRequest&) override;
  api::ListAutomationVersionsResponse ListAutomationVersions(const Context&,
                                                             const api::ListAutomationVersionsRequest&) override;
  api::RestoreAutomationVersionResponse RestoreAutomationVersion(const Context&,
                                                                 const api::RestoreAutomationVersionRequest&) override;
  api::DeleteAutomationVersionsResponse DeleteAutomationVersions(const Context&,
                                                                 const api::DeleteAutomationVersionsRequest&) override;
  api::ProposeAutomationResponse ProposeAutomation(const Context&, const api::ProposeAutomationRequest&) override;
  api::ApproveProposalResponse ApproveProposal(const Context&, const api::ApproveProposalRequest&) override;
  api::RejectProposalResponse RejectProposal(const Context&, const api::RejectProposalRequest&) override;
  api::RunAutomationResponse RunAutomation(const Context&, const api::RunAutomationRequest&) override;
  api::ListRunsResponse ListRuns(const Context&, const api::ListRunsRequest&) override;
  api::GetRunResponse GetRun(const Context&, const api::GetRunRequest&) override;
  api::CancelRunResponse CancelRun(const Context&, const api::CancelRunRequest&) override;
  api::DrainRunResponse DrainRun(const Context&, const api::DrainRunRequest&) override;
  api::MarkRunsReadResponse MarkRunsRead(const Context&, const api::MarkRunsReadRequest&) override;
  api::GetAutomationSettingsResponse GetAutomationSettings(const Context&,
                                                           const api::GetAutomationSettingsRequest&) override;
  api::SetAutomationSettingsResponse SetAutomationSettings(const Context&,
                                                           const api::SetAutomationSettingsRequest&) override;
  api::GetSpaceAutomationSettingsResponse GetSpaceAutomationSettings(
      const Context&, const api::GetSpaceAutomationSettingsRequest&) override;
  api::SetSpaceAutomationSettingsResponse SetSpaceAutomationSettings(
      const Context&, const api::SetSpaceAutomationSettingsRequest&) override;

  // For tests and benchmarks, which drive the passes of Run one by one.
  Parts& parts() { return *parts_; }

 private:
  void pollRuns(const Context& ctx);
  void followLive(const Context& ctx);
  void watchCommits(const Context& ctx);

  const std::unique_ptr<Parts> parts_;
};

}  // namespace orvane::automations
