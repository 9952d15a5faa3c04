#include "hub/servers/server_links.h"

#include "base/log.h"
#include "hub/machines.h"
#include "remote/ssh/install.h"

namespace orvane::hub {
namespace {

constexpr Duration kWatchInterval = 15s, kWatchHandshakeLimit = 2s;
constexpr Duration kReviveAfter = 30s, kReviveLimit = 120s, kReviveStopWait = 10s;
// After a revive that reached the server and failed there. One that cannot reach it tries again at a tunnel's pace
// instead, so that the node is back soon after the network heals, however long it was down.
constexpr Duration kBackoffMin = 15s, kBackoffMax = 60s;
constexpr Duration kLinkPauseMin = 1s, kLinkPauseMax = 5s;

}  // namespace

bool RevivePlan::Due(Instant now, bool down) {
  if (!down) {
    *this = {};
    return false;
  }
  if (!down_since_) down_since_ = now;
  return now - *down_since_ >= kReviveAfter && now >= next_;
}

void RevivePlan::Done(Instant now, bool succeeded) {
  backoff_ = succeeded ? 0s : std::clamp(2 * backoff_, kBackoffMin, kBackoffMax);
  next_ = now + (succeeded ? kReviveAfter : backoff_);
}

void ServerLinks::Connect(const ServerEntry& server) try {
  const remote::SSH ssh = Driver(server.target);
  nodes_.AddRemote(server.node_id, LoopbackClient(server.local_port));
  StartTunnel(server.node_id, ssh, server.local_port);
  launchRevive(server, (*revivals_.Lock())[server.node_id]);
} catch (const Error& error) {
  log::Warn("remote: сервер пропущен", "node", server.node_id, "err", error);
}

void ServerLinks::StartTunnel(const std::string& node_id, const remote::SSH& ssh, uint16_t local_port) {
  const auto tunnels = tunnels_.Lock();
  tunnels->erase(node_id);
  (*tunnels)[node_id].Go("ssh tunnel", [=](const Context& ctx) { ssh.KeepTunnel(ctx, local_port); });
}

void ServerLinks::Resume() {
  for (const ServerEntry& server : registry_.All()) {
    Try([&] { StartTunnel(server.node_id, Driver(server.target), server.local_port); });  // else skipped from the start
  }
}

void ServerLinks::RunWatch(const Context& ctx) {
  RunEvery(ctx, Clock::Real(), kWatchInterval, "server watch", [&] {
    for (const ServerEntry& server : registry_.All()) check(ctx, server);
  });
}

void ServerLinks::check(const Context& ctx, const ServerEntry& server) {
  const auto node = nodes_.Remote(server.node_id);
  if (!node) return;
  const bool down = node->Down() || Try([&] { node->Handshake(ctx.WithTimeout(kWatchHandshakeLimit)); });
  if (ctx.Done()) return;
  const auto revivals = revivals_.Lock();
  Revival& revival = (*revivals)[server.node_id];
  if (!revival.plan.Due(MonotonicNow(), down) || revival.running || revival.removed) return;
  log::Info("remote: узел не отвечает — перезапускаю", "node", server.node_id, "down",
            Since(revival.plan.down_since()));
  launchRevive(server, revival);
}

// Under the lock of `revival`.
void ServerLinks::launchRevive(const ServerEntry& server, Revival& revival) {
  revival.running = true;
  revives_.Go("revive", [this, server, cancel = revival.cancel.context()](const Context& ctx) {
    const bool succeeded = revive(CancelScope(ctx, cancel), server);
    const auto revivals = revivals_.Lock();
    if (Revival* revival = Find(*revivals, server.node_id)) {
      revival->running = false;
      revival->plan.Done(MonotonicNow(), succeeded);
    }
    revive_ended_.NotifyAll();
  });
}

bool ServerLinks::revive(const Context& ctx, const ServerEntry& server) {
  std::string_view failure = "remote: сервер недоступен";
  try {
    const remote::SSH ssh = Driver(server.target);
    const remote::ServerFacts facts = reach(ctx, ssh, server.node_id);
    notePlace(server.node_id, facts.NodePlace());
    const Context limited = ctx.WithTimeout(kReviveLimit);  // from when the server answers
    failure = "remote: узел не обновлён";
    const Path binary = remote::BinaryFor(data_dir_, facts.arch);
    failure = "remote: узел не запущен";
    const Permit alone = LockNodePlace(limited, facts.NodePlace());
    const auto result = remote::Install(limited, ssh, binary, *LoopbackClient(server.local_port));
    if (limited.Done() || !registry_.ByNode(server.node_id)) throw Error("server removed");
    ssh.Start(limited);
    if (result == remote::InstallResult::kUpToDate) {
      log::Info("remote: узел запущен", "node", server.node_id);
    } else {
      log::Info("remote: узел обновлён", "node", server.node_id, "how",
                result == remote::InstallResult::kReplaced ? "replaced" : "handed-off");
    }
    return true;
  } catch (const Error& error) {
    log::Warn(failure, "node", server.node_id, "err", error);
    return false;
  }
}

// What the server says of itself, once it answers, however long that takes. A failure of the link is logged once for
// each new reason.
remote::ServerFacts ServerLinks::reach(const Context& ctx, const remote::SSH& ssh, const std::string& node_id) const {
  std::string told;
  for (Duration pause = kLinkPauseMin;; pause = std::min(2 * pause, kLinkPauseMax)) {
    std::string output;
    const auto error = Try([&] { output = ssh.ProbeOutput(ctx); });
    if (!error) return remote::ParseProbe(output);
    ctx.Check();
    if (error->message() != told) log::Warn("remote: сервер недоступен", "node", node_id, "err", *error, "in", pause);
    told = error->message();
    ctx.Sleep(pause);
    ctx.Check();
  }
}

// An entry kept before its place was, or whose name now leads to another machine, learns where its node lives: a
// removal asks who else shares it.
void ServerLinks::notePlace(const std::string& node_id, const std::string& place) {
  log::TryOrWarn(
      [&] {
        registry_.Edit([&](ServerEntry& entry) {
          if (entry.node_id == node_id) entry.node_place = place;
        });
      },
      "remote: место узла не записано", "node", node_id);
}

Permit ServerLinks::LockNodePlace(const Context& ctx, const std::string& place) const {
  return installing_.Lock(ctx, place);
}

Permit ServerLinks::StopRevives(const std::string& node_id) {
  auto revivals = revivals_.Lock();
  Revival& revival = (*revivals)[node_id];
  revival.removed = true;
  revival.cancel.Set();
  if (!revive_ended_.Wait(Timeout(kReviveStopWait), revivals, [&] { return !revival.running; })) {
    log::Warn("remote: перезапуск узла не вышел вовремя", "node", node_id);
  }
  return MakePermit([this, node_id] { revivals_.Lock()->erase(node_id); });
}

}  // namespace orvane::hub
