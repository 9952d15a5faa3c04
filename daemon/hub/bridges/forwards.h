// Ports of remote windows on this machine's loopback address: each connection accepted here is carried to the window
// through a tunnel of its node. Forwards are not stored; after a restart the client asks again. Thread-safe.
#pragma once

#include "base/sync.h"
#include "hub/bridges/accept_backoff.h"
#include "hub/bridges/carried.h"
#include "hub/core.h"
#include "remote/ports/tunnel.h"

namespace orvane::hub {

class Forwards {
 public:
  explicit Forwards(Core& core, Clock& clock = Clock::Real(), AcceptBackoff backoff = {});
  ~Forwards() { CloseAll(); }

  // Under the window's own port number, if that is free here.
  api::ForwardPortResponse Open(const Context& ctx, const api::ForwardPortRequest& request);

  // These end the open connections too.
  void Close(const std::string& session_id, uint32_t port);
  void CloseAll();

  // Fills in `forwarded_port`.
  void Mark(Sessions& windows) const;

  // Closes those whose window has gone or no longer listens: once, and every five seconds until `ctx` ends, while
  // there is one (without any it waits for the next to open).
  void Check(const Context& ctx);
  void RunWatch(const Context& ctx);

 private:
  using Target = remote::TunnelTarget;
  struct Forward {
    std::string node_id;
    uint16_t local_port = 0;
    int misses = 0;                    // checks in a row that found the window running without the port
    std::atomic<bool> broken = false;  // its listener no longer accepts
    TaskGroup tasks;                   // the listener's, and one for each connection
  };

  std::optional<uint16_t> localPort(const Target& target) const;
  uint16_t start(const Target& target, const std::string& node_id);
  void accept(const Context& ctx, Listener& listener, const Target& target, Forward& forward);
  void pipe(const Context& ctx, Socket client, const Target& target, const std::string& node_id,
            CarriedConnections::Place& place);
  void checkNode(const Context& ctx, const std::string& node_id);
  void closeIf(const std::function<bool(const Target&, Forward&)>& gone);

  Core& core_;
  Clock& clock_;
  const AcceptBackoff backoff_;
  // All the forwards carry as many at once as the API may hold long calls: at the cap each listener holds the one that
  // it has accepted until another makes room, and what comes after waits in its queue.
  CarriedConnections carried_;
  Guarded<std::map<Target, std::unique_ptr<Forward>>> forwards_;
  Wakeup opened_;      // after each forward that opens
  TaskGroup closing_;  // closes the broken forwards, which cannot wait for their own tasks
};

}  // namespace orvane::hub
