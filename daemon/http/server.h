// Serves HTTP/1.1 and cleartext HTTP/2 on one listener, from construction until Shutdown or destruction. Thread-safe,
// but a handler must not stop or destroy its own server.
#pragma once

#include <memory>

#include "base/tasks.h"
#include "http/connection_limits.h"
#include "http/handler.h"

namespace orvane::http {

class DisconnectWatcher;

// Nothing limits how long a handler runs or an answer takes.
struct ServerOptions {
  Duration head_timeout = 10s;   // for the whole head of a request
  Duration body_timeout = 1min;  // for the next piece of a request's body
  // While its handler waits for it, a body may take `body_grace`, and beyond that as long as its bytes so far would
  // take at `body_min_rate` (in bytes a second): a slower one is abandoned, which answers 408 on HTTP/1.1 and resets
  // the stream on HTTP/2. Loopback carries a large message in well under a second; the grace leaves room for a client
  // on a loaded machine, and the rate for a remote node's tunnel on a slow link.
  Duration body_grace = 10s;
  uint64_t body_min_rate = 64 * KiB;
  // Between requests, or on HTTP/2 without a stream open, however the client pings. Longer than the 90 s that our own
  // client and most others keep an idle connection, so that it is they who let go.
  Duration idle_timeout = 2min;

  // Null: those that the process's servers share.
  std::shared_ptr<ConnectionLimits> limits;

  // Runs first on each new connection, to start TLS.
  std::function<void(const Context&, Connection&)> prepare;
};

class Server {
 public:
  Server(Listener listener, Handler handler, ServerOptions options = {});
  // Cancels every handler and waits for them.
  ~Server();

  const std::string& address() const { return address_; }

  // The listening socket, for a successor. It stays open, queueing new connections, when this server stops.
  Fd DuplicateListener() const;

  // Before another process takes the listener over: leaves new connections in the listener's queue, and closes every
  // open connection as at a stop, its streams ended with unavailable ("`why`") and the requests that it has taken
  // answered, an HTTP/2 one behind a GOAWAY that names the last stream it serves. When `ctx` ends first, those left are
  // cut off, the GOAWAY first. Resume serves again.
  void Drain(const Context& ctx, std::string why);
  void Resume();

  // Closes the listener and the idle connections and waits for the requests in flight. When `ctx` ends first, it
  // cancels them and returns false without waiting further.
  bool Shutdown(const Context& ctx);

 private:
  // The connections accepted since the last drain, and their stop.
  struct Connections {
    Latch stopping;
    std::string why = "server is shutting down";  // set before `stopping`, read after
    TaskGroup tasks;
  };
  struct Acceptor {
    Listener listener;
    std::unique_ptr<TaskGroup> task;
    std::unique_ptr<Connections> connections = std::make_unique<Connections>();
  };

  void accept(const Context& ctx, Listener& listener, Connections& connections);
  void serve(const Context& ctx, Socket socket, ConnectionLimits::Slot& slot, const Connections& connections);
  // Stops those of `connections` and waits for them, until `ctx` ends; then cuts those left off.
  static bool stop(const Context& ctx, Connections& connections);

  const std::string address_;
  const Handler handler_;
  const ServerOptions options_;
  const std::shared_ptr<ConnectionLimits> limits_;
  const std::unique_ptr<DisconnectWatcher> disconnects_;
  Guarded<Acceptor> acceptor_;
};

}  // namespace orvane::http
