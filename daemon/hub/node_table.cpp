#include "hub/node_table.h"

#include "base/collections.h"
#include "base/log.h"

namespace orvane::hub {
namespace {

constexpr Duration kProbeInterval = 3s;

}  // namespace

// The built-in node outlives the table, so its pointer owns nothing.
NodeTable::NodeTable(node::Node& local, const std::vector<node::Remote>& remotes)
    : local_(std::shared_ptr<void>(), &local) {
  probe_watching_ = WatchMembers(joined_);
  for (const auto& [id, client] : remotes) AddRemote(id, client);
}

void NodeTable::AddRemote(const std::string& id, std::shared_ptr<node::Client> client) {
  (*remotes_.Lock())[id] = std::move(client);
  members_.NotifyAll();
}

void NodeTable::RemoveRemote(const std::string& id) {
  remotes_.Lock()->erase(id);
  members_.NotifyAll();
}

Route NodeTable::Find(const std::string& id) const {
  return id.empty() || id == node::kLocalId ? Local() : Route{id, Remote(id)};
}

std::shared_ptr<node::Client> NodeTable::Remote(const std::string& id) const { return ValueOr(*remotes_.Lock(), id); }

std::vector<node::Remote> NodeTable::Remotes() const {
  std::vector<node::Remote> remotes;
  for (const auto& [id, client] : remotes_.Copy()) remotes.push_back({id, client});
  return remotes;
}

// A call that timed out may say no more than that the node was busy (its disk under a burst of large pastes, a loaded
// machine), and a mark ends every call under way to it, those pastes too: so the node is marked only when a handshake,
// which asks nothing of its disk, fails as well.
void NodeTable::NoteFailure(const std::string& id, const Error& error) {
  if (error.code() != Code::kDeadlineExceeded && error.code() != Code::kUnavailable) return;
  const auto client = Remote(id);
  if (!client || client->Down() || !checked_.Lock()->insert(id).second) return;
  checks_.Go("node check", [this, id, client, error](const Context& ctx) {
    const Cleanup checked = [&] { checked_.Lock()->erase(id); };
    const auto failed = Try([&] { client->Handshake(ctx.WithTimeout(kProbeTimeout)); });
    if (failed && !ctx.Done()) MarkDown(id, error);
  });
}

void NodeTable::MarkDown(const std::string& id, const Error& error) {
  if (const auto client = Remote(id); client && client->SetDown(true)) {
    log::Warn("hub: узел не отвечает, запросы к нему отклоняются до пробы", "node", id, "err", error);
  }
}

void NodeTable::MarkUp(const std::string& id) {
  if (const auto client = Remote(id); client && client->SetDown(false))
    log::Info("hub: узел снова отвечает", "node", id);
}

// A node that is up is asked only when a call to it has waited too long: one that vanished without a word (a cut
// cable, a stopped machine) leaves its calls waiting for as long as the transport takes to notice, which can be
// minutes.
void NodeTable::Probe(const Context& ctx) {
  std::vector<node::Remote> asked = Remotes();
  std::erase_if(asked, [](const node::Remote& remote) {
    return !remote.client->Down() && !remote.client->Stalled(kFanoutTimeout);
  });
  InParallel(asked.size(), [&](size_t i) {
    const auto& [id, client] = asked[i];
    const bool down = client->Down();
    const auto failed = Try([&] { client->Handshake(ctx.WithTimeout(kProbeTimeout)); });
    if (!failed && down) MarkUp(id);
    if (failed && !down && !ctx.Done()) MarkDown(id, *failed);
  });
}

void NodeTable::RunHealthProbe(const Context& ctx) {
  RunEveryWhileBusy(
      ctx, Clock::Real(), kProbeInterval, "health probe", joined_, [&] { return HasRemotes(); }, [&] { Probe(ctx); });
}

}  // namespace orvane::hub
