// What the hub's handlers and its features share. Each part is thread-safe. Owned by the daemon.
#pragma once

#include "base/log.h"
#include "host/update_checker.h"
#include "host/wake_guard.h"
#include "hub/event_bus.h"
#include "hub/feature.h"
#include "hub/machines.h"

namespace orvane::hub {

using node::Node;

struct Core {
  Core(Node& local, const std::vector<node::Remote>& remotes, std::string version)
      : version(std::move(version)), nodes(local, remotes), routes(nodes), machines(routes) {}

  // Passes a request to the node of its window, or of its Space.
  template <class Method, class Request>
  auto ToWindow(Method method, const Context& ctx, const Request& request) {
    return routes.ForSession(ctx, request.session_id()).Call(method, ctx, request);
  }
  template <class Method, class Request>
  auto ToSpace(Method method, const Context& ctx, const Request& request) {
    return routes.ForWorkspace(ctx, request.workspace_id()).Call(method, ctx, request);
  }

  // Tells the features, unless it is the built-in node.
  void Tell(void (Feature::*news)(const std::string&), const Route& route) const {
    if (!route.is_local()) features.Tell(news, route.id);
  }

  const std::string version;
  NodeTable nodes;
  Routes routes;
  Machines machines;
  EventBus events;
  host::WakeGuard wake;
  Features features;
  std::optional<host::UpdateChecker> updates;  // start-up enables none

  // How a chat message reaches its window's node. The team replaces it, before the hub serves, to add to the text.
  std::function<api::SendChatMessageResponse(const Context&, const Route&, const api::SendChatMessageRequest&)>
      send_chat_message = [](const Context& ctx, const Route& route, const api::SendChatMessageRequest& request) {
        return route.Call(&Node::SendChatMessage, ctx, request);
      };
};

// Says who asked, for the requests that end windows or the daemon.
void LogClientKill(std::string_view message, const auto&... attributes) {
  const rpc::Caller caller = rpc::CurrentCaller();
  log::Info(message, attributes..., "peer", caller.peer, "ua", caller.user_agent);
}

}  // namespace orvane::hub
