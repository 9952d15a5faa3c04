// What each running agent is doing, read bit by bit from its output. Owned by the Runner; thread-safe.
#pragma once

#include <deque>
#include <map>

#include "agents/agent.h"
#include "base/sync.h"
#include "runs/run_dir.h"

namespace orvane::runs {

struct Activity {
  struct Line {
    int64_t at_ms;  // when it was noticed
    std::string label;
  };

  // "[m:ss] label" for each recent line, then the end of run.log; only the end when that is too long.
  std::string Log(const RunDir& dir, int64_t started_at_ms, size_t max_bytes) const;

  uint32_t calls = 0;
  std::deque<Line> recent;
};

class ActivityTracker {
 public:
  // Takes in a bounded piece of what the run has written since the last call. Empty for an agent that tells nothing.
  Activity Observe(const RunDir& dir, const RunMeta& meta, int64_t now_ms);

  // That run, and its steps.
  void Forget(const std::string& run_id);

 private:
  struct Progress {
    void Consume(std::string_view bytes, const agents::ActivityParser& parser, int64_t now_ms);

    uint64_t offset = 0;
    std::string partial_line;
    Activity activity;
  };

  Guarded<std::map<std::string, std::shared_ptr<Guarded<Progress>>>> runs_;
};

}  // namespace orvane::runs
