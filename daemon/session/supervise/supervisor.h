// `orvaned supervise`: one window in a process of its own, so that it outlives the daemon.
#pragma once

#include "session/pty/session.h"

namespace orvane::session {

// Starts the window and serves it on its ctl.sock, until `linger` after its exit: a daemon that restarts meanwhile
// still learns the exit status. Throws only when it cannot start.
void RunSupervisor(const Context& ctx, const Path& data_dir, const WindowSpec& spec, Duration linger = 30s);

}  // namespace orvane::session
