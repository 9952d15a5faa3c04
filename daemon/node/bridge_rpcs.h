// How the user's machine reaches into this node's windows: sign-in callbacks, port tunnels and pasted files.
#pragma once

#include "korvel/v0/session.rpc.h"
#include "remote/ports/scanner.h"
#include "session/manager.h"

namespace orvane::node {

class BridgeRpcs : public virtual rpc::SessionService {
 public:
  BridgeRpcs(session::Manager& manager, remote::Scanner& ports) : manager_(manager), ports_(ports) {}

  api::RelayHttpResponse RelayHttp(const Context&, const api::RelayHttpRequest&) override;
  api::StageFilesResponse StageFiles(const Context&, const api::StageFilesRequest&) override;

  // Connects only to a port on which the named window itself listens. A tunnel ends when the server stops, and its
  // sockets do not survive a live upgrade.
  void ServeTunnel(const Context& ctx, http::Request& request, http::ResponseWriter& response);

 private:
  session::Manager& manager_;
  remote::Scanner& ports_;
};

}  // namespace orvane::node
