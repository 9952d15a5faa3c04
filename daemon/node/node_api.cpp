/*
 * Puts the services of the local node and this object's own event service on one router, with the
 * browser check in front of every route, the tunnel included.
 */
#include "node/node_api.h"

#include "base/collections.h"
#include "remote/ports/tunnel.h"

namespace orvane::node {

http::Handler NodeApi::Handler() {
  http::Router router;
  rpc::MountSessionService(router, local_);
  rpc::MountWorkspaceService(router, local_);
  rpc::MountStatsService(router, local_);
  rpc::MountAgentService(router, local_);
  rpc::MountRunService(router, local_);
  rpc::MountEventService(router, *this);
  // Binds a plain pointer, so local_ must outlive the handler.
  router.Add(remote::kTunnelPrefix, std::bind_front(&Local::ServeTunnel, &local_));
  return NoBrowser(std::move(router));
}

// Adds the names that hold for this role to the shared Capabilities().
Strings NodeApi::capabilities(const Context&) const {
  Strings all = {"role.node", "node.runs", "automations.proposals", "session.chat.employee", "session.team.manage"};
  Append(all, Capabilities());
  Append(all, {"session.open_bridge", "session.ports", "daemon.handoff"});
  return all;
}

// Refused at once with kUnimplemented, without touching the stream, so a caller can tell this from
// an event stream that broke.
void NodeApi::Subscribe(const Context&, const api::SubscribeRequest&, rpc::Stream<api::Event>&) {
  throw Error(Code::kUnimplemented, "EventService.Subscribe: v0.5");
}

api::GetAppUpdateResponse NodeApi::GetAppUpdate(const Context&, const api::GetAppUpdateRequest&) {
  throw Error(Code::kUnimplemented, "EventService.GetAppUpdate: hub only");
}

http::Handler NoBrowser(http::Handler next) {
  return [next = std::move(next)](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    // Any non-empty Origin is refused, whatever its value, so a page served from this same address
    // gets no exception. The check comes before `next`, so a refused request has no effect.
    if (!request.headers.Get("Origin").empty()) return response.SendError(ctx, 403, "forbidden");
    next(ctx, request, response);
  };
}

}  // namespace orvane::node
