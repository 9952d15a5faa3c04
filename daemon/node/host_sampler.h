// Samples the machine and its processes for GetHostStats, from /proc and the file system of the data directory. A
// sample is kept for a second, so that many clients polling cost one pass. Thread-safe; owned by the local node.
#pragma once

#include <map>

#include "api/api.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/text.h"
#include "korvel/v0/stats.pb.h"

namespace orvane::node {

struct Proc {
  int pid = 0, ppid = 0;
  uint64_t rss = 0;  // bytes
  double cpu = 0;    // percent of one processor, since the previous sample
};

// One line of /proc/<pid>/stat; nothing for one that does not parse. `ticks` gets user plus system time.
std::optional<Proc> ParseProcStat(std::string_view line, uint64_t& ticks, uint64_t page_size);

// From the "some" line of /proc/pressure/memory.
api::MemoryPressure ParseMemoryPressure(std::string_view text);

// Each window's process tree, by window id.
std::vector<api::SessionResources> Aggregate(const std::vector<Proc>& procs, const std::map<std::string, pid_t>& roots);

class HostSampler {
 public:
  explicit HostSampler(Path disk_path) : disk_path_(std::move(disk_path)) {}

  std::pair<api::HostSnapshot, std::vector<Proc>> Snapshot();

 private:
  struct State {
    std::optional<Instant> at;
    api::HostSnapshot host;
    std::vector<Proc> procs;
    Instant cpu_at;
    std::map<int, uint64_t> ticks;
    uint64_t host_busy = 0, host_total = 0;
  };
  std::vector<Proc> readProcs(State& state);
  api::HostSnapshot readHost(State& state);

  const Path disk_path_;
  Guarded<State> state_;
};

}  // namespace orvane::node
