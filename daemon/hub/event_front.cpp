/*
 * Answers the hub's calls for events, shutdown and app updates, mostly by handing them to the
 * shared core or to the base handler. It also puts together the list of capabilities from the
 * node, the hub itself and its features.
 */
#include "hub/event_front.h"

#include "base/collections.h"

namespace orvane::hub {

void EventFront::Subscribe(const Context& ctx, const api::SubscribeRequest& request, rpc::Stream<api::Event>& out) {
  core_.events.Subscribe(ctx, request.workspace_id(), out);
}

api::ShutdownResponse EventFront::Shutdown(const Context& ctx, const api::ShutdownRequest& request) {
  // Logged before the shutdown starts, while the caller can still be named.
  LogClientKill("hub: Shutdown — окна будут завершены");
  return ControlRpcs::Shutdown(ctx, request);
}

api::GetAppUpdateResponse EventFront::GetAppUpdate(const Context& ctx, const api::GetAppUpdateRequest& request) {
  // The same condition decides whether "app.update" is among the capabilities, so the two must
  // change together.
  if (!core_.updates) throw Error(Code::kUnimplemented, "EventService.GetAppUpdate: not supported by this daemon");
  // Only check_now runs a check under the caller's context; otherwise the status already held is
  // returned.
  const host::UpdateStatus status = request.check_now() ? core_.updates->Check(ctx) : core_.updates->Status();
  api::GetAppUpdateResponse response;
  response.set_current_version(status.current);
  response.set_latest_version(status.latest.version);
  response.set_available(status.available);
  response.set_download_url(status.latest.url);
  response.set_notes(status.latest.notes);
  response.set_notes_url(status.latest.notes_url);
  response.set_installed_with_brew(status.installed_brew);
  response.set_error(status.error);
  response.set_check_disabled(status.disabled);
  response.set_checked_at_ms(UnixMs(status.checked_at));
  return response;
}

// Built anew on each call, as the features are asked each time. Their machine capabilities take
// the context, while their general ones don't.
Strings EventFront::capabilities(const Context& ctx) const {
  Strings all = node::Capabilities();
  Append(all, {"account", "hub.nodes", "workspace.progress", "session.open_bridge", "session.port_forward"});
  for (Feature* feature : core_.features) Append(all, feature->MachineCapabilities(ctx));
  Append(all, {"session.mac_twin", "daemon.handoff"});
  for (Feature* feature : core_.features) Append(all, feature->Capabilities());
  if (core_.updates) all.push_back("app.update");
  return all;
}

}  // namespace orvane::hub
