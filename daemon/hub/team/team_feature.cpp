/*
 * Ties the team service to the hub: it gives the service its host, adds itself to the core's
 * features and puts itself in the path of chat messages, so that a message is prepared by the
 * service before the route carries it to its node.
 */
#include "hub/team/team_feature.h"

namespace orvane::hub {

TeamFeature::TeamFeature(Core& core, node::Local& local, TeamVms* vms)
    : host_(core, local, vms),
      service_(local.manager.DataDir(), host_, {.tidy = {.wake = &core.wake}}),
      bridge_(core, service_, vms) {
  // The host is built before the service that it has to ask, so the link back is made here. Until
  // then the host refuses whatever employee a remote window claims.
  host_.KnowEmployeesBy(std::bind_front(&team::Service::SpaceOf, &service_));
  core.features.Add(*this);
  core.send_chat_message = std::bind_front(&TeamFeature::sendEmployeeChatMessage, this);
}

session::UpgradeParticipant TeamFeature::Upgrades() {
  const auto reopen = [this] {
    log::TryOrWarn([&] { service_.Reopen(); }, "team: база не открыта после отката handoff");
  };
  return {.close = [this] { service_.Close(); }, .reopen = reopen};
}

api::SendChatMessageResponse TeamFeature::sendEmployeeChatMessage(const Context& ctx, const Route& route,
                                                                  api::SendChatMessageRequest request) {
  const team::PreparedMessage message = service_.PrepareChatMessage(ctx, request.session_id(), request.text());
  request.set_text(message.text);
  const auto response = route.Call(&Node::SendChatMessage, ctx, request);
  // Reached only when the node has taken the message; if the call throws, the prepared message
  // stays uncommitted.
  message.commit();
  return response;
}

}  // namespace orvane::hub
