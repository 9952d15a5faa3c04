#include "hub/event_front.h"

#include "base/collections.h"

namespace orvane::hub {

void EventFront::Subscribe(const Context& ctx, const api::SubscribeRequest& request, rpc::Stream<api::Event>& out) {
  core_.events.Subscribe(ctx, request.workspace_id(), out);
}

api::ShutdownResponse EventFront::Shutdown(const Context& ctx, const api::ShutdownRequest& request) {
  LogClientKill("hub: Shutdown — окна будут завершены");
  return ControlRpcs::Shutdown(ctx, request);
}

api::GetAppUpdateResponse EventFront::GetAppUpdate(const Context&, const api::GetAppUpdateRequest&) {
  throw Error(Code::kUnimplemented, "EventService.GetAppUpdate: not supported by this daemon");
}

Strings EventFront::capabilities(const Context& ctx) const {
  Strings all = node::Capabilities();
  Append(all, {"account", "hub.nodes", "workspace.progress", "session.open_bridge", "session.port_forward"});
  for (Feature* feature : core_.features) Append(all, feature->MachineCapabilities(ctx));
  Append(all, {"session.mac_twin", "daemon.handoff"});
  for (Feature* feature : core_.features) Append(all, feature->Capabilities());
  return all;
}

}  // namespace orvane::hub
