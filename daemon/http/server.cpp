#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/log.h"
#include "http/disconnect_watcher.h"
#include "http/serving.h"

namespace orvane::http {
namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0";
// How long a connection that closes reads and drops what its client sends: until the client has sent nothing for the
// first, within the second in all.
constexpr Duration kLinger = 250ms, kLingerAtMost = 10s;
// A client that has gone without resetting its connection, after it shut down its side, as a whole request allows,
// is found by the system's probes: its socket is gone some time after it closed it, and the next probe resets the
// connection. Until then a quiet stream of its holds its place.
constexpr int kKeepAliveIdleSeconds = 30, kKeepAliveIntervalSeconds = 10, kKeepAliveProbes = 3;

void probeWhileIdle(const Socket& socket) {
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;  // not TCP
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Reads until the first bytes tell the two protocols apart.
bool readPreface(const Context& ctx, Connection& connection) {
  while (connection.buffered().size() < kHttp2Preface.size() && kHttp2Preface.starts_with(connection.buffered())) {
    if (!connection.Fill(ctx)) break;
  }
  return connection.buffered().starts_with(kHttp2Preface);
}

// Until the first bytes come, the connection is idle and may be asked to close, as awaitRequest says; on HTTP/1.1 until
// the head of its request is whole.
bool speaksHttp2(const Context& ctx, const Serving& serving, Connection& connection) {
  serving.slot.SetIdle(true);
  bool http2 = false;
  try {
    http2 = readPreface(serving.closing.WithTimeout(serving.options.head_timeout), connection);
  } catch (const Error& error) {
    if (!error.Is(ErrCanceled)) throw;
    // A connection accepted just before a stop has a request on its way, and no means to learn that it was not
    // served; one asked to make room, as its request came, neither.
    if (!serving.stopping.Done() && !HasUnread(connection)) throw;
    http2 = readPreface(ctx.WithTimeout(ConnectionLimits::kFirstRequestGrace), connection);
  }
  if (http2) serving.slot.SetIdle(false);
  return http2;
}

// Whether the client has taken all that was sent on a socket whose side is shut, the end of the stream too: a reset
// then costs it nothing that it was sent. So for one that is not TCP, which is never reset.
bool allTaken(const Socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state != TCP_FIN_WAIT1 && info.tcpi_state != TCP_CLOSING && info.tcpi_state != TCP_LAST_ACK;
}

// Closing a socket with unread bytes resets it, which may destroy answers that the client has not read yet, and so do
// bytes that come once it is closed. A client that sends call after call before it reads the answers sends on until
// it reads the one that says that the connection closes, and what it sent before may still be on its way, or waiting
// for a loaded server to read it: what comes is read and dropped for as long as it keeps coming, and once the server
// stops, for kLinger more at most. With `until_taken`, no longer than until its client has taken all it was sent.
void linger(const Context& ctx, const Context& stopping, Socket& socket, bool until_taken) {
  std::optional<Context> stopped;
  std::string discarded(64 * KiB, '\0');
  do {
    if (until_taken && allTaken(socket)) return;
    if (!stopped && stopping.Done()) stopped = ctx.WithTimeout(kLinger);
  } while (socket.Read((stopped ? *stopped : ctx).WithTimeout(kLinger), discarded) > 0);
}

}  // namespace

Server::Server(Listener listener, Handler handler, ServerOptions options)
    : address_(listener.Address()),
      handler_(std::move(handler)),
      options_(std::move(options)),
      limits_(options_.limits ? options_.limits : ConnectionLimits::Shared()),
      disconnects_(std::make_unique<DisconnectWatcher>()),
      acceptor_({std::move(listener)}) {
  Resume();
}

Server::~Server() { Shutdown(Timeout(0s)); }

Fd Server::DuplicateListener() const { return Fd::Duplicate(acceptor_.Lock()->listener.fd()); }

void Server::Resume() {
  auto acceptor = acceptor_.Lock();
  if (acceptor->task || !acceptor->listener) return;
  acceptor->task = std::make_unique<TaskGroup>();
  // Neither needs a lock there: the listener is closed, and the connections replaced, only after this task has been
  // joined.
  acceptor->task->Go("http accept", [this, &listener = acceptor->listener, &connections = *acceptor->connections](
                                        const Context& ctx) { accept(ctx, listener, connections); });
}

void Server::Drain(const Context& ctx, std::string why) {
  std::unique_ptr<Connections> drained;
  {
    auto acceptor = acceptor_.Lock();
    acceptor->task.reset();
    drained = std::exchange(acceptor->connections, std::make_unique<Connections>());
  }
  drained->why = std::move(why);
  stop(ctx, *drained);
  drained->tasks.Wait();
}

bool Server::Shutdown(const Context& ctx) {
  Connections* connections = nullptr;
  {
    auto acceptor = acceptor_.Lock();
    acceptor->task.reset();
    acceptor->listener.Close();
    connections = acceptor->connections.get();
  }
  return stop(ctx, *connections);
}

bool Server::stop(const Context& ctx, Connections& connections) {
  connections.stopping.Set();
  const bool drained = connections.tasks.Wait(ctx);
  connections.tasks.Cancel();
  return drained;
}

void Server::accept(const Context& ctx, Listener& listener, Connections& connections) {
  // Room is made only for a connection that has come. At the cap, it waits in the listener's queue.
  while (Poll(ctx, listener.fd(), POLLIN)) {
    auto slot = limits_->Admit(ctx);
    auto socket = slot ? listener.Accept(ctx) : std::nullopt;
    if (!socket) return;
    const auto error = Try([&] {
      connections.tasks.Go("http", [this, &connections, socket = std::move(*socket),
                                    slot = std::move(slot)](const Context& ctx) mutable {
        // A connection that breaks or times out is the client's affair.
        Try([&] { serve(ctx, std::move(socket), *slot, connections); });
        slot.reset();  // only once its socket is closed
      });
    });
    if (error) log::Warn("http: connection dropped", "err", *error);
  }
}

void Server::serve(const Context& ctx, Socket socket, ConnectionLimits::Slot& slot, const Connections& connections) {
  const Context stopping = connections.stopping.context();
  const CancelScope closing(stopping, slot.closing());
  const Serving serving{handler_, options_, stopping, closing, slot, socket.PeerAddress(), &connections.why};
  probeWhileIdle(socket);
  auto connection = std::make_unique<Connection>(std::move(socket));
  if (options_.prepare) options_.prepare(ctx.WithTimeout(options_.head_timeout), *connection);
  if (speaksHttp2(ctx, serving, *connection)) {
    ServeHttp2(ctx, serving, *disconnects_, *connection);
  } else {
    ServeHttp1(ctx, serving, *disconnects_, connection);
  }
  if (!connection) return;
  // One that makes room for a newcomer keeps it waiting no longer than it must: it gives its place up first, and
  // lingers only until it is hurried. Closing at once would reset a connection whose client has sent calls that were
  // not read, as a client that sends call after call before it reads the answers has, and its system would then throw
  // away the answers that it had not read yet. One that closes of itself does no work of the server's as it lingers,
  // and once its client has taken all it was sent, owes it nothing more: asked for its place then, it closes at once,
  // rather than join those that leave and hurry one of them that still sends what it owes. Asked while its answers are
  // still on their way, it gives its place up and lingers until they are taken, or it is hurried.
  slot.SetIdle(true);
  Socket& open = connection->socket();
  open.CloseWrite();
  const CancelScope lingering(ctx, slot.hurried());
  const Context at_most = lingering.context().WithTimeout(kLingerAtMost);
  {
    const CancelScope until_asked(at_most, slot.closing());
    Try([&] { linger(until_asked.context(), stopping, open, false); });
  }
  if (!slot.closing().Done() || at_most.Done() || allTaken(open)) return;
  slot.Leave();
  linger(at_most, stopping, open, true);
}

}  // namespace orvane::http
