/*
 * Passes a sign-in's callback from this machine's browser to a window on a remote node. Prepare
 * recognises a callback URL and arms loopback listeners on its port; serve packs each request that
 * comes in, sends it through the node and writes back the answer. Each relay has a timer task,
 * expire, which removes it once its deadline has passed, so the other methods end a relay early by
 * moving the deadline and notifying `changed`. Where both locks are needed, the one on relays_ is
 * taken before a relay's assignment.
 */
#include "hub/bridges/relays.h"

#include "base/collections.h"
#include "http/loopback.h"
#include "rpc/status.h"

namespace orvane::hub {
namespace {

// How long a relay waits for its sign-in, how long it stays after the first answer below 400, and
// how long one request may wait for its node.
constexpr Duration kRelayLife = 10min, kRelayGrace = 5s, kNodeCallLimit = 15s;

api::RelayHttpRequest pack(const http::Request& request) {
  api::RelayHttpRequest relayed;
  relayed.set_method(request.method);
  relayed.set_path(request.query.empty() ? request.path : request.path + "?" + request.query);
  http::Headers headers = {{"Host", std::string(request.headers.Get("Host"))}};
  for (const auto& [name, value] : request.headers) {
    if (!EqualFold(name, "Host")) headers.Add(name, value);
  }
  *relayed.mutable_headers() = remote::PackHeaders(std::move(headers));
  return relayed;
}

}  // namespace

api::PrepareOpenUrlResponse Relays::Prepare(const Context& ctx, const api::PrepareOpenUrlRequest& request) {
  api::PrepareOpenUrlResponse response;
  const auto callback = remote::CallbackOf(request.url());
  if (!callback) return response;
  response.set_callback_port(callback->port);
  const Route route = core_.routes.ForSession(ctx, request.session_id());
  if (route.is_local()) return response;
  try {
    arm(*callback, {request.session_id(), route.id, clock_.Monotonic() + kRelayLife});
    response.set_relay_armed(true);
  } catch (const Error& error) {
    log::Warn("open bridge: порт не поднят", "port", callback->port, "err", error);
    response.set_warning(
        fmt::format("Port {} is busy on this Mac; use the agent's device login (e.g. --device-auth)", callback->port));
  }
  return response;
}

void Relays::arm(const remote::Callback& callback, const Assignment& assignment) {
  const auto relays = relays_.Lock();
  for (const auto& [id, armed] : *relays) {
    // One without servers was closed by makeRoom and waits for its timer; it no longer holds the
    // port.
    if (armed->port != callback.port || armed->servers.empty()) continue;
    *armed->assignment.Lock() = assignment;
    // The timer needs no wake: at the old deadline expire finds time left and waits again.
    return log::Info("open bridge: ретранслятор продлён", "port", callback.port);
  }
  auto relay = std::make_unique<Relay>();
  // Port and assignment are filled in before anything listens, as a request may reach serve as
  // soon as the first server is up.
  relay->port = callback.port;
  *relay->assignment.Lock() = assignment;
  const auto listen = [&](std::string_view host) {
    relay->servers.emplace_back(Listener::Tcp(JoinHostPort(host, std::to_string(callback.port))),
                                http::LoopbackOnly(std::bind_front(&Relays::serve, this, std::ref(*relay))));
  };
  listen("127.0.0.1");
  if (callback.host == "localhost") Try([&] { listen("::1"); });  // a browser falls back to the other
  // Only now: a port that is busy here closes no other.
  makeRoom(*relays);
  const uint64_t id = next_id_++;
  // The timer may run before the relay is in the map, but expire erases only under the lock held
  // here, so it can't miss the entry.
  timers_.Go("relay", [this, id, &relay = *relay](const Context& ctx) { expire(ctx, id, relay); });
  (*relays)[id] = std::move(relay);
  log::Info("open bridge: ретранслятор поднят", "host", callback.host, "port", callback.port, "node",
            assignment.node_id);
}

// Its listeners close at once, and its port is free for the next; the relay itself goes with its timer.
void Relays::makeRoom(Armed& relays) {
  Relay* first = nullptr;
  Instant first_deadline;
  size_t waiting = 0;
  for (const auto& [id, relay] : relays) {
    if (relay->servers.empty()) continue;
    ++waiting;
    const Instant deadline = relay->assignment.Copy().deadline;
    if (!first || deadline < first_deadline) std::tie(first, first_deadline) = std::pair(relay.get(), deadline);
  }
  if (waiting < kMaxRelays) return;
  log::Warn("open bridge: ретранслятор закрыт ради нового", "port", first->port, "relays", waiting);
  // serve never takes the lock on relays_, so its servers can be torn down while that is held.
  first->servers.clear();
  first->assignment.Lock()->deadline = clock_.Monotonic();
  first->changed.Notify();
}

// The one place where a relay goes before this object does.
void Relays::expire(const Context& ctx, uint64_t id, Relay& relay) {
  const auto time_left = [&] { return relay.assignment.Copy().deadline - clock_.Monotonic(); };
  while (relay.changed.Wait(ctx, clock_, time_left())) {
    const auto relays = relays_.Lock();
    if (time_left() > 0s) continue;
    // Copied first, as erasing the entry destroys `relay`.
    const uint16_t port = relay.port;
    relays->erase(id);
    return log::Info("open bridge: ретранслятор закрыт", "port", port);
  }
}

void Relays::serve(Relay& relay, const Context& ctx, http::Request& request, http::ResponseWriter& response) {
  // A copy, so that a Prepare for another session meanwhile can't turn this request to a different
  // node halfway.
  const Assignment assignment = relay.assignment.Copy();
  api::RelayHttpRequest relayed = pack(request);
  relayed.set_session_id(assignment.session_id);
  relayed.set_port(relay.port);
  if (Try([&] { relayed.set_body(remote::ReadLimited(ctx, *request.body)); })) {
    return response.SendError(ctx, 413, "Orvane: request is too large");
  }
  const auto node = core_.nodes.Remote(assignment.node_id);
  if (!node) return response.SendError(ctx, 502, "Orvane: the server of this window is not connected");

  api::RelayHttpResponse answer;
  try {
    answer = node->RelayHttp(ctx.WithTimeout(kNodeCallLimit), relayed);
    response.headers = remote::UnpackHeaders(answer.headers());
  } catch (const Error& error) {
    const std::string_view code = rpc::CodeName(error.code().value_or(Code::kUnknown));
    log::Warn("open bridge: узел не ответил", "port", relay.port, "node", assignment.node_id, "code", code);
    return response.SendError(
        ctx, 502, "Orvane couldn't pass the login back to the agent: " + FirstNonEmpty({error.message(), code}));
  }
  response.status = answer.status() >= 100 && answer.status() <= 999 ? answer.status() : 502;
  // A redirect counts as success: 302 starts the grace, while 404, or a status of 0 turned into
  // 502, leaves the deadline as it was.
  if (response.status < 400) finishSoon(relay);
  response.headers.Set("Content-Length", std::to_string(answer.body().size()));
  response.Write(ctx, answer.body());
  log::Info("open bridge: ответ отдан браузеру", "port", relay.port, "status", response.status);
}

// The page may still fetch a thing or two, but the port is soon wanted for the next sign-in.
void Relays::finishSoon(Relay& relay) {
  const auto assignment = relay.assignment.Lock();
  // Only the first such answer moves the deadline: with one at 0 s and another at 3 s, the relay
  // still ends at 5 s.
  if (std::exchange(assignment->answered, true)) return;
  assignment->deadline = clock_.Monotonic() + kRelayGrace;
  relay.changed.Notify();
}

}  // namespace orvane::hub
