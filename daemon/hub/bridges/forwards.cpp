/*
 * Carries connections accepted on this machine's loopback address to ports of windows on remote
 * nodes. Open finds the window's node and, once the window is seen listening, has start put a
 * Forward in the map with a listener task. That task pairs each accepted client with a place from
 * carried_ and gives both to a tunnel task, where pipe dials the node and splices bytes until the
 * connection ends or its place is wanted. closeIf ends forwards by erasing their entries, and
 * RunWatch has Check do so for those whose window, port or node has gone.
 */
#include "hub/bridges/forwards.h"

#include <sys/socket.h>

#include "base/collections.h"
#include "base/url.h"
#include "http/connection_limits.h"

namespace orvane::hub {
namespace {

constexpr Duration kWatchInterval = 5s;
constexpr int kMaxMisses = 2;
// When a connection that its node had no room for asks again, unless one of the node's tunnels ends before: first
// after a second, then after pauses that double up to 8 s.
constexpr Duration kNodeRoomRetry = 1s, kNodeRoomRetryMost = 8s;

// Whether the client has closed its connection, or reset it.
bool clientLeft(const Socket& client) {
  char byte = 0;
  // Peeking leaves the byte for the tunnel to carry. Zero means that the client has ended its
  // sending side, while EAGAIN means that it is still there and silent.
  const ssize_t got = ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

api::ForwardPortResponse reachableAt(uint16_t local_port) {
  api::ForwardPortResponse response;
  response.set_local_port(local_port);
  response.set_url(fmt::format("http://127.0.0.1:{}", local_port));
  return response;
}

const api::Session* findWindow(const Sessions& windows, const std::string& id) {
  return FindIf(windows, [&](const api::Session& window) { return window.id() == id; });
}

bool listensOn(const api::Session& window, uint16_t port) {
  return std::ranges::count(window.ports(), port, &api::ListeningPort::port) > 0;
}

// Port 0 lets the system choose when the number can't be had, so the port must be read back from
// the listener: a window's 8080 may end up on 49200 here.
Listener listenPreferably(uint16_t port) try {
  return Listener::Tcp(fmt::format("127.0.0.1:{}", port));
} catch (const Error&) {
  return Failing(Code::kUnavailable, "can't listen on this Mac", [] { return Listener::Tcp("127.0.0.1:0"); });
}

}  // namespace

Forwards::Forwards(Core& core, Clock& clock, AcceptBackoff backoff)
    : core_(core), clock_(clock), backoff_(backoff), carried_(http::ConnectionLimits::Shared()->long_calls()) {}

api::ForwardPortResponse Forwards::Open(const Context& ctx, const api::ForwardPortRequest& request) {
  if (request.session_id().empty() || request.port() < 1 || request.port() > 65535) {
    throw Error(Code::kInvalidArgument, "session_id and port 1-65535 are required");
  }
  const Target target{request.session_id(), static_cast<uint16_t>(request.port())};
  const Route route = core_.routes.ForSession(ctx, target.session_id);
  if (route.is_local()) return reachableAt(target.port);
  // Spares the node a call when the port is already forwarded. Two calls of Open may both get past
  // this, so start looks again under the lock that it holds until the entry is in.
  if (const auto port = localPort(target)) return reachableAt(*port);

  const auto listed = route.Call(&Node::ListSessions, ctx, api::ListSessionsRequest());
  const api::Session* window = findWindow(listed.sessions(), target.session_id);
  if (!window) throw Error(Code::kNotFound, "session {} not found", Quote(target.session_id));
  if (!listensOn(*window, target.port)) {
    throw Error(Code::kFailedPrecondition, "the window is not listening on port {}", target.port);
  }
  if (!core_.nodes.Remote(route.id)) throw Error(Code::kUnavailable, "node {} is not connected", Quote(route.id));
  return reachableAt(start(target, route.id));
}

std::optional<uint16_t> Forwards::localPort(const Target& target) const {
  const auto forwards = forwards_.Lock();
  const auto* forward = Find(*forwards, target);
  return forward ? std::optional((*forward)->local_port) : std::nullopt;
}

uint16_t Forwards::start(const Target& target, const std::string& node_id) {
  const auto forwards = forwards_.Lock();
  if (const auto* made_meanwhile = Find(*forwards, target)) return (*made_meanwhile)->local_port;
  Listener listener = listenPreferably(target.port);
  // The map holds a pointer, so the Forward keeps its address as other entries come and go: the
  // tasks refer to it, and carried_ tells forwards apart by it.
  Forward& forward = *((*forwards)[target] = std::make_unique<Forward>());
  forward.node_id = node_id;
  forward.local_port = listener.Port();
  forward.tasks.Go("port forward",
                   [this, listener = std::move(listener), target, &forward](const Context& ctx) mutable {
                     accept(ctx, listener, target, forward);
                     listener.Close();
                   });
  log::Info("port forward: поднят", "node", node_id, "forwards", forwards->size());
  opened_.Notify();
  return forward.local_port;
}

void Forwards::accept(const Context& ctx, Listener& listener, const Target& target, Forward& forward) {
  // Taken once a connection is accepted, and given to it: a listener that waits for one holds none.
  std::unique_ptr<CarriedConnections::Place> place;
  const auto take = [&](const Context& ctx) {
    auto client = listener.TryAccept(ctx);
    // No client gets past here without a place, so serve can move both into the task. Take gives
    // null only when ctx has ended, and the client is then dropped.
    if (client && !(place = carried_.Take(ctx, &forward, forward.node_id))) client.reset();
    return client;
  };
  const auto serve = [&](Socket client) {
    forward.tasks.Go("port tunnel", [this, client = std::move(client), target, &forward,
                                     place = std::move(place)](const Context& ctx) mutable {
      // Moved out of the closure so that the place goes back when this body ends, after pipe has
      // let go of the client and the tunnel, however long the closure itself is kept.
      const std::unique_ptr<CarriedConnections::Place> held = std::move(place);
      pipe(ctx, std::move(client), target, forward.node_id, *held);
    });
  };
  const auto error = AcceptWithBackoff(ctx, clock_, backoff_, take, serve);
  if (!error) return;
  log::Warn("port forward: слушатель не принимает соединения, снимаю", "node", forward.node_id, "err", *error);
  forward.broken = true;
  closing_.Go("port forward close", [this](const Context&) {
    closeIf([](const Target&, Forward& forward) { return forward.broken.load(); });
  });
}

void Forwards::pipe(const Context& ctx, Socket client, const Target& target, const std::string& node_id,
                    CarriedConnections::Place& place) try {
  core_.features.Tell(&Feature::NodeUsed, node_id);
  const auto node = core_.nodes.Remote(node_id);
  if (!node || node->Down()) return;
  // Ends with the forward or when a newcomer needs the place, whichever is first, and so cuts
  // short the dialling, the wait for room and the splice alike.
  const CancelScope carrying(ctx, place.closing());
  // A node that has no room for one more waits for one of its tunnels to end, as a forward at its cap does.
  std::unique_ptr<http::Connection> tunnel;
  {
    place.Holding(&client);
    // Clears the pointer even when dialling throws, and before `client` is moved away below, so
    // that idlest never peeks at a socket that has gone.
    const Cleanup taken([&] { place.Holding(nullptr); });
    for (Duration retry = kNodeRoomRetry; !tunnel; retry = std::min(2 * retry, kNodeRoomRetryMost)) {
      const auto full = Try([&] { tunnel = remote::DialTunnel(carrying, Url::Parse(node->URL()).Address(), target); });
      if (!full) break;
      // Want of room alone is worth another try. Any other refusal, or a client that has left
      // meanwhile, ends in the handler below, which logs it.
      if (!full->Is(remote::ErrNoRoom) || clientLeft(client)) throw *full;
      if (!carried_.WaitForNode(carrying, place, retry)) return;
    }
  }
  place.Tunnelled();
  http::Connection local(std::move(client));
  remote::Splice(carrying, local, *tunnel, remote::kHalfCloseIdle, &place.traffic());
  if (place.closing().Done()) {
    log::Debug("port forward: простаивавшее соединение уступило место новому", "node", node_id);
  }
} catch (const Error& error) {
  log::Debug("port forward: узел не открыл туннель", "node", node_id, "refused", error.Is(remote::ErrRefused));
}

void Forwards::Close(const std::string& session_id, uint32_t port) {
  closeIf([&](const Target& target, Forward&) { return target.session_id == session_id && target.port == port; });
}

void Forwards::CloseAll() {
  closeIf([](const Target&, Forward&) { return true; });
}

// A forward's own tasks never take the lock, so they can be waited for under it.
void Forwards::closeIf(const std::function<bool(const Target&, Forward&)>& gone) {
  const auto forwards = forwards_.Lock();
  std::erase_if(*forwards, [&](const auto& entry) {
    if (!gone(entry.first, *entry.second)) return false;
    log::Info("port forward: снят", "node", entry.second->node_id, "forwards", forwards->size() - 1);
    return true;
  });
}

void Forwards::Mark(Sessions& windows) const {
  for (api::Session& window : windows) {
    for (api::ListeningPort& port : *window.mutable_ports()) {
      port.set_forwarded_port(localPort({window.id(), static_cast<uint16_t>(port.port())}).value_or(0));
    }
  }
}

void Forwards::Check(const Context& ctx) {
  std::set<std::string> node_ids;
  closeIf([&](const Target&, Forward& forward) {
    // Gathered as a set, so that each node is asked once however many forwards it has, and asked
    // after the lock is released: a slow node holds up neither Open nor Mark.
    node_ids.insert(forward.node_id);
    return forward.broken || !core_.nodes.Remote(forward.node_id);
  });
  for (const std::string& node_id : node_ids) checkNode(ctx, node_id);
}

// A node that does not answer keeps its forwards.
void Forwards::checkNode(const Context& ctx, const std::string& node_id) {
  api::ListSessionsResponse listed;
  const Context asking = ctx.WithTimeout(NodeTable::kFanoutTimeout);
  // Returning here leaves `misses` as it was, so a check without an answer neither counts as a
  // miss nor clears one.
  if (Try([&] { listed = core_.nodes.Find(node_id).Call(&Node::ListSessions, asking, api::ListSessionsRequest()); })) {
    return;
  }
  closeIf([&](const Target& target, Forward& forward) {
    if (forward.node_id != node_id) return false;
    const api::Session* window = findWindow(listed.sessions(), target.session_id);
    // A window that has gone or stopped closes its forward at once, while a port has to be missed
    // twice in a row: missed, seen, missed gives 1, 0, 1 and keeps it; another miss straight after
    // gives 2 and closes it.
    if (!window || window->state() != api::SESSION_STATE_RUNNING) return true;
    forward.misses = listensOn(*window, target.port) ? 0 : forward.misses + 1;
    return forward.misses >= kMaxMisses;
  });
}

void Forwards::RunWatch(const Context& ctx) {
  RunEveryWhileBusy(
      ctx, Clock::Real(), kWatchInterval, "forward watch", opened_, [&] { return !forwards_.Lock()->empty(); },
      [&] { Check(ctx); });
}

}  // namespace orvane::hub
