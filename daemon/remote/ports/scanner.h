// Which TCP ports the processes of a window listen on, read from /proc. Only sockets that loopback reaches count. What
// cannot be read is passed over, since processes come and go. Thread-safe; owned by the local node.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>

#include "base/path.h"
#include "base/sync.h"

namespace orvane::remote {

struct ListeningPort {
  uint16_t port = 0;
  std::string process;

  bool operator==(const ListeningPort&) const = default;
};

class Scanner {
 public:
  using Roots = std::map<std::string, pid_t>;  // each window's first process

  explicit Scanner(Path proc = "/proc", const Clock& clock = Clock::Real()) : proc_(std::move(proc)), clock_(clock) {}

  // That port is never reported and never dialled.
  void Exclude(uint16_t port);

  // Sorted by port. One scan of all `roots()` serves every window for two seconds.
  std::vector<ListeningPort> PortsOf(const std::string& window_id, const std::function<Roots()>& roots);

  // The loopback address at which a process below `root` listens on `port` right now, IPv4 for choice.
  std::optional<std::string> ListenAddr(pid_t root, uint16_t port) const;

 private:
  struct Cache {
    std::optional<Instant> scanned_at;
    std::map<std::string, std::vector<ListeningPort>> ports;
  };

  Cache scan(const Roots& roots) const;

  const Path proc_;
  const Clock& clock_;
  Guarded<std::set<uint16_t>> excluded_;
  Guarded<Cache> cache_;  // held during a scan, so that callers share it
};

}  // namespace orvane::remote
