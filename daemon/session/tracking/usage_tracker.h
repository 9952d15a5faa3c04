// The tokens that one conversation has used, summed from its transcript. Thread-safe; a snapshot never waits for a
// read.
#pragma once

#include <map>
#include <unordered_set>

#include "agents/agent.h"
#include "base/sync.h"
#include "session/tracking/transcript_reader.h"

namespace orvane::session {

class UsageTracker {
 public:
  using Counted = std::function<void(const agents::UsageDelta&)>;

  // Counts only what was answered from `since` on: a conversation that a window resumes holds the answers of the
  // windows before it, which those counted.
  UsageTracker(const agents::Agent& agent, const Path& transcript, Time since = {})
      : agent_(agent), reader_(transcript), since_(since) {}

  const Path& transcript() const { return reader_.path(); }

  // Reads what is new. `counted` gets each response once.
  void Tick(const Context& ctx, const Counted& counted);

  agents::Usage Snapshot() const { return published_.Copy(); }

 private:
  struct Sums {
    // A hash of each response's key: a conversation holds tens of thousands, and two of them share one hash about
    // once in 2^64 pairs.
    std::unordered_set<uint64_t> seen;
    std::map<std::string, agents::ModelUsage> models;
    int64_t context = 0;
    Time last_request;
    Duration cache_ttl{};

    bool Count(const agents::UsageDelta& delta, Time since);
    agents::Usage Total() const;
  };

  const agents::Agent& agent_;
  TranscriptReader reader_;  // under the lock of `sums_`
  const Time since_;
  Guarded<Sums> sums_;
  Guarded<agents::Usage> published_;
};

}  // namespace orvane::session
