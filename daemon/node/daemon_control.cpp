#include "node/daemon_control.h"

namespace orvane::node {

Strings Capabilities() {
  return {"isolation.host", "usage.tokens", "search.scrollback",  "stats.history",       "agent.history",
          "stats.host",     "stats.limits", "agent.search",       "session.stage_files", "session.input_seq",
          "agent.install",  "session.chat", "session.chat.config"};
}

api::HandshakeResponse ControlRpcs::Handshake(const Context& ctx, const api::HandshakeRequest& request) {
  if (const api::ProtocolVersion protocol = request.client_protocol(); protocol != api::PROTOCOL_VERSION_V0) {
    throw Error(Code::kFailedPrecondition,
                "unsupported protocol version {}: daemon speaks PROTOCOL_VERSION_V0; update client or daemon",
                FirstNonEmpty({api::ProtocolVersion_Name(protocol), std::to_string(protocol)}));
  }
  api::HandshakeResponse response;
  response.set_server_protocol(api::PROTOCOL_VERSION_V0);
  response.set_daemon_version(control_.version);
  for (const std::string& capability : capabilities(ctx)) response.add_capabilities(capability);
  return response;
}

api::ShutdownResponse ControlRpcs::Shutdown(const Context&, const api::ShutdownRequest&) {
  control_.shutdown();
  return {};
}

api::HandoffResponse ControlRpcs::Handoff(const Context& ctx, const api::HandoffRequest& request) {
  control_.handoff(ctx, request.binary_path());
  return {};
}

}  // namespace orvane::node
