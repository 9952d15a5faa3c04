// The hub's EventService.
#pragma once

#include "hub/core.h"
#include "node/daemon_control.h"

namespace orvane::hub {

// Answers the hub's event, shutdown and update calls, sharing daemon control with ControlRpcs. The
// Core is held by reference, so it must outlive this object; HubApi passes the same one to its
// other fronts.
class EventFront : public node::ControlRpcs {
 public:
  EventFront(Core& core, node::DaemonControl control) : ControlRpcs(std::move(control)), core_(core) {}

  void Subscribe(const Context&, const api::SubscribeRequest&, rpc::Stream<api::Event>&) override;
  api::ShutdownResponse Shutdown(const Context&, const api::ShutdownRequest&) override;
  api::GetAppUpdateResponse GetAppUpdate(const Context&, const api::GetAppUpdateRequest&) override;

 private:
  Strings capabilities(const Context& ctx) const override;

  Core& core_;
};

}  // namespace orvane::hub
