#include "node/bridge_rpcs.h"

#include "base/log.h"
#include "http/connection_limits.h"
#include "node/answers.h"
#include "node/staging.h"
#include "remote/open_bridge.h"
#include "remote/ports/tunnel.h"
#include "session/browser_shims.h"

namespace orvane::node {
namespace {

constexpr Duration kTunnelDialLimit = 5s;

}  // namespace

api::RelayHttpResponse BridgeRpcs::RelayHttp(const Context& ctx, const api::RelayHttpRequest& request) {
  const std::string& id = request.session_id();
  if (!manager_.env().BrowserBridge()) throw Error(Code::kFailedPrecondition, "open bridge is off on this node");
  if (!manager_.windows().Get(id)) throw Error(Code::kNotFound, "session {} not found", Quote(id));
  const auto pending = session::RelayOpenRequest(manager_.DataDir(), id, Now());
  if (!pending) throw Error(Code::kPermissionDenied, "the window has no pending link to open");
  if (const auto callback = remote::CallbackOf(pending->url); !callback || callback->port != request.port()) {
    throw Error(Code::kPermissionDenied, "port {} is not the window's callback port", request.port());
  }
  try {
    api::RelayHttpResponse response = remote::Deliver(ctx, request);
    log::Info("open bridge: callback доставлен", "port", request.port(), "status", response.status());
    return response;
  } catch (const Error& error) {
    log::Warn("open bridge: callback не доставлен", "port", request.port(), "err", error);
    if (error.Is(remote::ErrBodyTooLarge)) throw error.WithCode(Code::kResourceExhausted);
    throw Error(Code::kUnavailable, "the agent's login listener did not answer");
  }
}

api::StageFilesResponse BridgeRpcs::StageFiles(const Context&, const api::StageFilesRequest& request) {
  FindWindow(manager_, request.session_id());
  return Answering([&] { return node::StageFiles(manager_.DataDir() / "tmp/paste", request, Now()); });
}

void BridgeRpcs::ServeTunnel(const Context& ctx, http::Request& request, http::ResponseWriter& response) {
  const auto target = remote::ParseTunnelRequest(request);
  if (!target) return response.SendError(ctx, 400, "bad tunnel request");
  const session::SessPtr window = manager_.windows().Get(target->session_id);
  if (!window || !window->Running() || window->RootPid() <= 0) return response.SendError(ctx, 404, "window not found");
  const auto address = ports_.ListenAddr(window->RootPid(), target->port);
  if (!address) return response.SendError(ctx, 403, "the window is not listening on this port");

  // A tunnel may last for hours, so it holds the place of a long call, as a stream does, and short calls keep their
  // room; tunnels leave some of those places to the streams. One that finds none is refused at once, and its hub waits.
  Permit long_call;
  if (request.limits && !(long_call = request.limits->TryHoldTunnel())) {
    return response.SendError(ctx, 429,
                              fmt::format("429 Too Many Requests: {} tunnels and long calls are open already, as many "
                                          "as this node carries at once",
                                          request.limits->tunnels()));
  }
  // Not under `ctx`: a client that has sent all it has and closed its side still waits for the answer.
  const Context opening = request.stopping.WithTimeout(kTunnelDialLimit);
  std::optional<http::Connection> server;
  if (Try([&] { server.emplace(DialTcp(opening, *address)); })) {
    return response.SendError(ctx, 502, "the window's server did not answer");
  }
  remote::Splice(request.stopping, *remote::AcceptTunnel(opening, response), *server);
}

}  // namespace orvane::node
