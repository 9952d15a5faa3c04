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

// Whether a loop has something to look at. A count that cannot be read, as while a live upgrade has closed the store,
// is taken as some: the loop looks again after its interval, since nothing wakes it when the store is back.
bool busy(const std::function<int()>& count) {
  int found = 1;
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
  TaskGroup watchers(ctx);
  watchers.Go("automations: live progress", [&](const Context& ctx) { followLive(ctx); });
  watchers.Go("automations: commits", [&](const Context& ctx) { watchCommits(ctx); });
  pollRuns(ctx);
  watchers.Stop();
  parts_->core.tasks.Wait();
}

// The poll comes first, so that runs left from before a restart are looked at before new ones are admitted. While no
// run is queued or running there is nothing to poll: the loop waits for a run to be stored or moved, or for the
// scheduler's next tick, and after a move polls as it would have with the run in flight.
void Service::pollRuns(const Context& ctx) {
  Parts& parts = *parts_;
  Clock& clock = parts.core.clock;
  Wakeup moved;
  const Permit watching = parts.store.runs.moved().Watch(moved);
  Instant next_tick = clock.Monotonic();
  while (true) {
    parts.Poll(ctx);
    if (clock.Monotonic() >= next_tick) {
      next_tick = clock.Monotonic() + kTickInterval;
      parts.scheduler.Tick(ctx);
    }
    if (!busy([&] { return parts.store.runs.AnyInFlight(); })) {
      const Duration to_tick = std::max(next_tick - clock.Monotonic(), Duration());
      if (!moved.Wait(ctx, clock, to_tick)) return;
      if (clock.Monotonic() >= next_tick) continue;
    }
    if (!clock.Sleep(ctx, kPollInterval)) return;
  }
}

// Only while an armed automation has a commit trigger: storing one wakes it.
void Service::watchCommits(const Context& ctx) {
  Parts& parts = *parts_;
  Wakeup put;
  const Permit watching = parts.store.automations.put().Watch(put);
  bool any_trigger = true;  // until the first pass has looked
  RunEveryWhileBusy(
      ctx, parts.core.clock, kCommitInterval, "automations: commits", put, [&] { return any_trigger; },
      [&] { any_trigger = parts.commit_triggers.WatchCommits(ctx); });
}

// Only while a run is running, which a run's move tells.
void Service::followLive(const Context& ctx) {
  Parts& parts = *parts_;
  Wakeup moved;
  const Permit watching = parts.store.runs.moved().Watch(moved);
  RunEveryWhileBusy(
      ctx, parts.core.clock, kLiveInterval, "automations: live progress", moved,
      [&] { return busy([&] { return parts.store.runs.CountRunning(); }); }, [&] { parts.live.Poll(ctx); });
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
