// Notices clients that leave while nobody reads their connection, with one thread for all of them. Thread-safe; owned
// by the server.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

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

  // A peer that has shut down its side may have closed its socket as well, and then says so only once it is sent
  // something. So from the watcher's thread, at each of kProbeTimes after this call, `probe` is called if by then the
  // peer of `socket` has shut down its side: it sends what the peer must take and may ignore, and must never wait.
  // Until the permit is given back, which waits for a call under way.
  [[nodiscard]] Permit ProbeWhenHalfClosed(int socket, std::function<void()> probe);

  // Few, and soon: a handler that runs this long has often been left.
  static constexpr Duration kProbeTimes[] = {1s, 5s, 30s};
  // A probe may come this much before its time, so that the probes of many calls begun close together, as a client
  // that opens a stream for each of its windows begins them, are sent on one wake of the watcher's thread.
  static constexpr Duration kProbeSlack = 100ms;
  // For this long after a probe was added, the watcher wakes at least as often as the first of kProbeTimes, so that
  // the probes of a client that calls again and again, as one that types does for each keystroke, each find it waking
  // soon enough, and none has to wake it at once.
  static constexpr Duration kKeepWaking = 10s;

 private:
  struct Probe {
    int socket;
    std::function<void()> send;
    Instant start;
    size_t next = 0;  // into kProbeTimes
    Instant due() const { return start + kProbeTimes[next]; }
  };
  // By a number of their own, since a descriptor may be reused before its last event is handled.
  struct Watches {
    uint64_t next_id = 0;
    std::map<uint64_t, Latch> latches;
    std::map<uint64_t, Probe> probes;
    std::set<std::pair<Instant, uint64_t>> schedule;  // each probe that has a time left, by when it is due
    Instant wakes_by = Instant::max();                // the watcher's thread, at the latest
    Instant last_added = Instant::min();
  };

  void run(const Context& ctx);
  // When the watcher's thread is to wake next, noted for the probes added while it sleeps; none for never.
  std::optional<Instant> nextWake();
  void probeDue();

  const Fd epoll_;
  const Bell probes_changed_;
  std::mutex probing_;  // held while a probe is sent, and while one is given back
  Guarded<Watches> watches_;
  TaskGroup task_;
};

}  // namespace orvane::http
