// A network of the test's own, in which a port can be cut off as by a link that has gone.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "base/files.h"
#include "test_daemon.h"

namespace orvane {

// Where a test looks for the system's programs.
inline constexpr std::string_view kSystemPath = "/usr/sbin:/sbin:/usr/bin:/bin";

// The calling thread, and what it starts from then on, in a network namespace of its own with only a loopback
// interface, where a port can be cut off: its packets are dropped both ways, as on a link that has gone, so that
// connections wait and nothing is refused. The thread goes back to its own namespace at the end.
class CutNetwork {
 public:
  // Why there can be none here, if so.
  static std::optional<std::string> Unavailable();

  CutNetwork();
  ~CutNetwork();

  void Cut(uint16_t port);
  void Heal();  // every port

  // The port of a URL "http://127.0.0.1:<port>".
  static uint16_t PortOf(std::string_view url);

 private:
  const File before_;
};

// Takes a node out of reach and back: its port's packets dropped in `network`, or, where there is none, the node
// stopped, which is the same to a hub, as its connections stay open and take what is sent. What it cut it heals at its
// end, so it goes before the node. Cut and Heal from one thread; `cut()` from any.
class NodeOutOfReach {
 public:
  NodeOutOfReach(std::optional<CutNetwork>& network, const TestDaemon& node) : network_(network), node_(node) {}
  ~NodeOutOfReach() {
    if (cut_) Heal();
  }

  void Cut();
  void Heal();
  bool cut() const { return cut_; }

 private:
  std::optional<CutNetwork>& network_;
  const TestDaemon& node_;
  std::atomic<bool> cut_ = false;
};

}  // namespace orvane
