/*
 * Builds the daemon, the node's local services and its API, serves until a signal, then shuts the
 * window manager down.
 */
#include "main/roles.h"
#include "node/node_api.h"

namespace orvane::main {

void RunNode(ServeOptions& options) {
  Daemon daemon(options);
  node::Local local(daemon.manager(), node::Role::kNode);
  local.ports.Exclude(daemon.Port());
  node::NodeApi api(local, daemon.Control());

  daemon.Serve(api.Handler());
  daemon.manager().Shutdown(Timeout(kShutdownLimit));
}

}  // namespace orvane::main
