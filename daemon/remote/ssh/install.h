// Installing or upgrading the daemon on a server. A running node is handed off, so that its windows stay; where that
// cannot be done it is stopped and its executable replaced, and the caller starts it again.
#pragma once

#include "remote/node_build.h"
#include "remote/ssh/ssh.h"

namespace orvane::remote {

enum class InstallResult { kUpToDate, kReplaced, kHandedOff };

// `node` is the server's node through the tunnel, whether it runs or not. `on_upload` learns the executable's size.
InstallResult Install(const Context& ctx, const SSH& ssh, const Path& binary, LiveNode& node,
                      const std::function<void(uint64_t bytes)>& on_upload = {});

}  // namespace orvane::remote
