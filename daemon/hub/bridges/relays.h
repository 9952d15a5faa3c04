// Browser sign-ins of agents on other machines. The browser comes back to a loopback port of this machine, where a
// relay listens for a while and passes each request to the window's node. Thread-safe.
#pragma once

#include <list>

#include "http/server.h"
#include "hub/core.h"
#include "remote/open_bridge.h"

namespace orvane::hub {

class Relays {
 public:
  explicit Relays(Core& core, Clock& clock = Clock::Real()) : core_(core), clock_(clock) {}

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
    std::list<http::Server> servers;
  };

  void arm(const remote::Callback& callback, const Assignment& assignment);
  void expire(const Context& ctx, Relay& relay);
  void serve(Relay& relay, const Context& ctx, http::Request& request, http::ResponseWriter& response);
  void finishSoon(Relay& relay);

  Core& core_;
  Clock& clock_;
  Guarded<std::map<uint16_t, std::unique_ptr<Relay>>> relays_;  // taken before a relay's own lock
  TaskGroup timers_;
};

}  // namespace orvane::hub
