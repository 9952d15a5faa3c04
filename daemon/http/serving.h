// Inside the server: what it hands to the code for each version of the protocol. Used on the connection's thread.
#pragma once

#include "http/server.h"

namespace orvane::http {

struct Serving {
  const Handler& handler;
  const ServerOptions& options;
  Context stopping;
  Context closing;  // ends with `stopping`, or when an idle connection is asked to make room
  ConnectionLimits::Slot& slot;
  std::string peer;
  const std::string* why_stopping;  // once `stopping` has ended

  Request NewRequest(std::string method, std::string_view target, Headers headers, Instant arrived) const;
};

// Whether the client has sent bytes that are not read yet. A connection that is asked to close just as its client's
// request comes gives that request ConnectionLimits::kFirstRequestGrace to be whole, and serves it: its client could
// not know that it was to go.
bool HasUnread(Connection& connection);

// How long the client has sent nothing, as the system saw its last bytes come, however long the connection waited in
// the listener's queue or for its thread: zero while bytes wait unread, and where the socket cannot say.
Duration ClientQuietFor(Connection& connection);

// A ResponseWriter as the server sees it.
class Exchange : public ResponseWriter {
 public:
  // Runs the handler and completes its answer. False when the answer is broken off.
  bool Run(const Context& ctx, const Handler& handler, Request& request);

 protected:
  virtual bool head_sent() const = 0;
  virtual void finish(const Context& ctx) = 0;
};

// Each serves requests until the connection is of no more use. The first takes `connection` when a handler hijacks it.
void ServeHttp1(const Context& ctx, const Serving& serving, DisconnectWatcher& disconnects,
                std::unique_ptr<Connection>& connection);
void ServeHttp2(const Context& ctx, const Serving& serving, DisconnectWatcher& disconnects, Connection& connection);

}  // namespace orvane::http
