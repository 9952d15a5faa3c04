// What a daemon is in either role: the lock on its data directory, the window manager, the API listener and the live
// upgrade. It is built first and goes last. Owned by the main thread.
#pragma once

#include "base/net.h"
#include "http/server.h"
#include "node/daemon_control.h"
#include "node/local.h"
#include "session/lock.h"
#include "session/upgrade/coordinator.h"

namespace orvane::main {

inline constexpr Duration kShutdownLimit = 10s;

struct ServeOptions {
  Strings args;  // of `serve`, as they were given
  std::string listen = "127.0.0.1:7333";
  Path data_dir;
  node::Role role = node::Role::kAll;
  Strings nodes;
  std::optional<session::UpgradeState> inherited;
};

class Daemon {
 public:
  // Takes the windows that the image before handed over out of `options`.
  explicit Daemon(ServeOptions& options);

  const Path& data_dir() const { return options_.data_dir; }
  session::Manager& manager() { return manager_; }
  session::Coordinator& upgrades() { return upgrades_; }
  node::DaemonControl Control();
  uint16_t Port() const { return port_; }

  // Serves until SIGTERM or SIGINT, then stops the server. No handler and no upgrade runs afterwards.
  void Serve(http::Handler handler);

 private:
  const ServeOptions& options_;
  const session::Lock lock_;
  SignalWatcher signals_{{SIGTERM, SIGINT}};
  session::Manager manager_;
  Listener listener_;
  const uint16_t port_;
  session::Coordinator upgrades_;
  TaskGroup tasks_;
};

}  // namespace orvane::main
