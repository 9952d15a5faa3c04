#include "automations/service.h"

#include "automations/parts.h"

namespace orvane::automations {
namespace {

constexpr Duration kPollInterval = 5s, kTickInterval = 60s, kLiveInterval = 2s, kCommitInterval = 5s;

// A count that cannot be read is taken as none.
bool any(const std::function<int()>& count) {
  int found = 0;
  Try([&] { found = count(); });
  return found > 0;
}

}  // namespace

void Parts::Poll(const Context& ctx) {
  core.wake.Observe();
  if (!log::TryOrWarn([&] { single_runs.Poll(ctx); }, "automations: опрос: прогоны не прочитаны")) return;
  log::TryOrWarn([&] { engine.AdvanceWorkflows(ctx); }, "automations: сценарии не прочитаны");
  Try([&] { queue.StartQueued(ctx); });
}

Service::Service(const Options& options) : parts_(std::make_unique<Parts>(options)) {}

Service::~Service() = default;

void Service::Run(const Context& ctx) {
  Parts& parts = *parts_;
  Clock& clock = parts.core.clock;
  TaskGroup watchers(ctx);
  const auto watch = [&](const char* name, Duration interval, auto pass) {
    watchers.Go(name, [=, &clock](const Context& ctx) { RunEvery(ctx, clock, interval, name, [&] { pass(ctx); }); });
  };
  watch("automations: live progress", kLiveInterval, [&](const Context& ctx) { parts.live.Poll(ctx); });
  watch("automations: commits", kCommitInterval, [&](const Context& ctx) { parts.commit_triggers.WatchCommits(ctx); });

  // The poll comes first, so that runs left from before a restart are looked at before new ones are admitted.
  Instant next_tick = clock.Monotonic();
  do {
    parts.Poll(ctx);
    if (clock.Monotonic() < next_tick) continue;
    next_tick = clock.Monotonic() + kTickInterval;
    parts.scheduler.Tick(ctx);
  } while (clock.Sleep(ctx, kPollInterval));

  watchers.Stop();
  parts.core.tasks.Wait();
}

void Service::Close() { parts_->store.Close(); }

void Service::Reopen() { parts_->store.Reopen(); }

bool Service::Active() {
  return any([&] { return parts_->store.runs.CountRunning(); });
}

bool Service::ActiveOn(const std::string& node_id) {
  return any([&] { return parts_->store.runs.RunningOn(RunNodeID(node_id)); });
}

void Service::CancelWorkspace(const std::string& workspace_id) { parts_->run_control.CancelWorkspace(workspace_id); }

void Service::ForgetWorkspace(const std::string& workspace_id) {
  log::TryOrWarn([&] { parts_->store.DeleteWorkspace(workspace_id); },
                 "automations: история удалённого Space не стёрта", "workspace", workspace_id);
}

void Service::SyncNode(const Context& ctx, const std::string& node_id, rpc::RunService& node,
                       const NodeSpaces& spaces) {
  const api::SyncAgentRequestsRequest request = SyncRequest(node_id, spaces);
  HandleSync(ctx, node_id, spaces, request, node.SyncAgentRequests(ctx.WithTimeout(kNodeCallTimeout), request));
}

api::SyncAgentRequestsRequest Service::SyncRequest(const std::string& node_id, const NodeSpaces& spaces) {
  return parts_->exchange.SyncRequest(node_id, spaces);
}

void Service::HandleSync(const Context& ctx, const std::string& node_id, const NodeSpaces& spaces,
                         const api::SyncAgentRequestsRequest& sent, const api::SyncAgentRequestsResponse& response) {
  parts_->exchange.SyncDelivered(node_id, sent);
  parts_->exchange.HandleSync(ctx, node_id, spaces, response);
}

}  // namespace orvane::automations
