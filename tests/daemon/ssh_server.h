// A real sshd with a home of its own, as the host "box". It has its own network and process namespaces, since a node's
// port is fixed and the stop script matches processes by name; ssh reaches it through a unix socket.
#pragma once

#include "test_daemon.h"

namespace orvane {

class SshServer {
 public:
  // `machine_id` is what its /etc/machine-id holds; by default, this machine's.
  explicit SshServer(std::optional<std::string> machine_id = std::nullopt);

  // What makes a hub use the ssh and scp that know this server.
  std::string EnvEntry() const { return "ORVANE_SSH_DIR=" + (dir_ / "bin").native(); }
  Path home() const { return dir_ / "home"; }

  bool NodeRuns() const;
  // As the node's machine would on a crash of its own: its windows go with it.
  void KillNode() const;

  // The ssh that was last started as a tunnel.
  pid_t Tunnel() const;
  void CutTunnel() const { ::kill(Tunnel(), SIGKILL); }

  // The server out of reach, as behind a network that has gone, and back: while it is cut, ssh and scp fail to connect
  // at once, and the tunnel under way is cut too.
  void Cut() const;
  void Heal() const { Remove(dir_ / "cut"); }

 private:
  std::vector<pid_t> nodes() const;

  const TempDir dir_;
  std::optional<Process> machine_;
};

}  // namespace orvane
