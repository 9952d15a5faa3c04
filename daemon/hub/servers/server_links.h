// Keeps the servers reachable: one `ssh` tunnel each, and a revive for a node that stops answering, which brings the
// daemon there to our build and starts it. Thread-safe; owned by the servers feature.
#pragma once

#include "hub/node_table.h"
#include "hub/servers/server_entry.h"
#include "remote/ssh/ssh.h"

namespace orvane::hub {

// When a node is due for a revive: after half a minute down, and then less and less often while that fails.
class RevivePlan {
 public:
  // Takes in one check of the node.
  bool Due(Instant now, bool down);
  void Done(Instant now, bool succeeded);

  Instant down_since() const { return down_since_.value_or(Instant()); }

 private:
  std::optional<Instant> down_since_;
  Instant next_;
  Duration backoff_{};
};

class ServerLinks {
 public:
  ServerLinks(NodeTable& nodes, ServerRegistry& registry, Path data_dir, remote::ProgramFinder look)
      : nodes_(nodes), registry_(registry), data_dir_(std::move(data_dir)), look_(std::move(look)) {}

  remote::SSH Driver(const std::string& target) const { return {target, look_}; }

  // Registers a stored server's node, opens its tunnel and revives it at once. Skips one that cannot be reached at all.
  void Connect(const ServerEntry& server);

  // Stopping returns once `ssh` has gone.
  void StartTunnel(const std::string& node_id, const remote::SSH& ssh, uint16_t local_port);
  void StopTunnel(const std::string& node_id) { tunnels_.Lock()->erase(node_id); }

  // All tunnels, around a live upgrade.
  void Pause() { tunnels_.Lock()->clear(); }
  void Resume();

  // Checks every server each fifteen seconds until `ctx` ends.
  void RunWatch(const Context& ctx);

  // Ends a revive under way, and starts none while the permit lives. Afterwards the node's history is forgotten.
  [[nodiscard]] Permit StopRevives(const std::string& node_id);

  // For installing and starting the node at one place (ServerFacts::NodePlace): however many entries reach it, by
  // whatever names, one at a time, since a second upgrade at once would stop the node that the first is handing over,
  // and close its windows.
  [[nodiscard]] Permit LockNodePlace(const Context& ctx, const std::string& place) const;

 private:
  struct Revival {
    RevivePlan plan;
    bool removed = false, running = false;
    Latch cancel;
  };

  void check(const Context& ctx, const ServerEntry& server);
  void launchRevive(const ServerEntry& server, Revival& revival);
  bool revive(const Context& ctx, const ServerEntry& server);
  void notePlace(const std::string& node_id, const std::string& place);
  remote::ServerFacts reach(const Context& ctx, const remote::SSH& ssh, const std::string& node_id) const;

  NodeTable& nodes_;
  ServerRegistry& registry_;
  const Path data_dir_;
  const remote::ProgramFinder look_;
  Guarded<std::map<std::string, TaskGroup>> tunnels_;
  Guarded<std::map<std::string, Revival>> revivals_;
  Condition revive_ended_;
  mutable KeyedMutex installing_;  // by node place
  TaskGroup revives_;
};

}  // namespace orvane::hub
