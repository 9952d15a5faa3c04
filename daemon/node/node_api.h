// All that a daemon in role "node" serves. Owned by the daemon; it outlives the server.
#pragma once

#include "node/daemon_control.h"
#include "node/local.h"

namespace orvane::node {

class NodeApi final : private ControlRpcs {
 public:
  NodeApi(Local& local, DaemonControl control) : ControlRpcs(std::move(control)), local_(local) {}

  http::Handler Handler();

 private:
  Strings capabilities(const Context& ctx) const override;
  void Subscribe(const Context&, const api::SubscribeRequest&, rpc::Stream<api::Event>&) override;
  api::GetAppUpdateResponse GetAppUpdate(const Context&, const api::GetAppUpdateRequest&) override;

  Local& local_;
};

// Answers 403 to a request that a web page made, as its Origin shows, and passes any other to `next`.
http::Handler NoBrowser(http::Handler next);

}  // namespace orvane::node
