// Notices clients that leave while nobody reads their connection, with one thread for all of them. Thread-safe; owned
// by the server.
#pragma once

#include <map>

#include "base/io.h"
#include "base/tasks.h"

namespace orvane::http {

class DisconnectWatcher {
 public:
  DisconnectWatcher();

  // Sets `gone` when the connection of `socket` breaks: when the peer resets it, as a peer that has closed its socket
  // does once it is sent anything. A peer that has only shut down its side, as a client may once its request is sent,
  // still waits for the answer, and has not left; unless `half_close` says that for this connection a half-close is all
  // that a client which leaves sends. Give the permit back before closing the socket.
  [[nodiscard]] Permit Watch(int socket, const Latch& gone, bool half_close = false);

 private:
  // By a number of their own, since a descriptor may be reused before its last event is handled.
  struct Watches {
    uint64_t next_id = 0;
    std::map<uint64_t, Latch> latches;
  };

  void run(const Context& ctx);

  const Fd epoll_;
  Guarded<Watches> watches_;
  TaskGroup task_;
};

}  // namespace orvane::http
