// Browser sign-ins of agents on other machines. The browser comes back to a loopback port of this machine, where a
// relay listens for a while and passes each request to the window's node. Each relay holds its listeners and their
// threads for as long as it waits, so only kMaxRelays wait at once: a newer one closes the one that would close first.
// Thread-safe.
#pragma once

#include <list>

#include "http/server.h"
#include "hub/core.h"
#include "remote/open_bridge.h"

namespace orvane::hub {

class Relays {
 public:
  explicit Relays(Core& core, Clock& clock = Clock::Real()) : core_(core), clock_(clock) {}

  static constexpr size_t kMaxRelays = 16;

  // Arms a relay when the link has a callback port and the window is remote. A busy port is a warning, not an error.
  api::PrepareOpenUrlResponse Prepare(const Context& ctx, const api::PrepareOpenUrlRequest& request);

 private:
  struct Assignment {
    std::string session_id, node_id;
    Instant deadline;
    bool answered = false;
  };
  struct Relay {
    uint16_t port = 0;
    Guarded<Assignment> assignment;
    Wakeup changed;
    std::list<http::Server> servers;  // none once it has made room for a newer one, until its timer removes it
  };
  using Armed = std::map<uint64_t, std::unique_ptr<Relay>>;

  void arm(const remote::Callback& callback, const Assignment& assignment);
  // Under the lock of the relays.
  void makeRoom(Armed& relays);
  void expire(const Context& ctx, uint64_t id, Relay& relay);
  void serve(Relay& relay, const Context& ctx, http::Request& request, http::ResponseWriter& response);
  void finishSoon(Relay& relay);

  Core& core_;
  Clock& clock_;
  Guarded<Armed> relays_;  // by when they were armed; taken before a relay's own lock
  uint64_t next_id_ = 0;   // under that lock
  TaskGroup timers_;
};

}  // namespace orvane::hub
