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
  // Whether the window's own agent asked for the response (true) or another's did (false); none when not known, and
  // then the window's share tells.
  using Whose = std::function<std::optional<bool>(const agents::UsageDelta&)>;
  // What the window's agent was served for a compaction that `mark` records (`UsageDelta::compaction`), answers that
  // the transcript may also hold among them.
  using Unrecorded = std::function<std::vector<agents::UsageDelta>(const agents::UsageDelta& mark)>;

  // What of its transcript a window counts: a conversation that a window opens again holds the answers of the windows
  // before it, which those counted, and one that a later window opened goes on with that window's. The lines outside
  // still tell the size of the context, and which answers a later line only repeats.
  struct Share {
    // The answers of the lines that end beyond the transcript's first `from` bytes and within its first `until`.
    uint64_t from = 0, until = UINT64_MAX;
    // Of those, the ones stamped from `since` on and before `before`, or not stamped: all that tells a window its own
    // when its record, or a later window's, knows no start.
    Time since, before = Time::max();
  };

  UsageTracker(const agents::Agent& agent, const Path& transcript, Share share)
      : agent_(agent), reader_(transcript), share_(share) {}

  const Path& transcript() const { return reader_.path(); }

  // Reads what is new. `counted` gets each response once, whichever of the transcript and `unrecorded` tells it.
  void Tick(const Context& ctx, const Counted& counted, const Whose& whose = {}, const Unrecorded& unrecorded = {});

  agents::Usage Snapshot() const { return published_.Copy(); }

 private:
  struct Sums {
    // A hash of each response's key: a conversation holds tens of thousands, and two of them share one hash about
    // once in 2^64 pairs.
    std::unordered_set<uint64_t> seen;
    std::unordered_set<uint64_t> answers;  // a hash of the model's id of each response counted
    std::map<std::string, agents::ModelUsage> models;
    int64_t context = 0;
    Time last_request;
    Duration cache_ttl{};

    bool Count(const agents::UsageDelta& delta, bool others);
    bool IsNew(const agents::UsageDelta& mark) { return seen.insert(std::hash<std::string>{}(mark.key)).second; }
    agents::Usage Total() const;
  };

  const agents::Agent& agent_;
  TranscriptReader reader_;  // under the lock of `sums_`, as are these
  Share share_;
  bool looked_ = false;  // at the transcript's size, before the first read
  Guarded<Sums> sums_;
  Guarded<agents::Usage> published_;
};

}  // namespace orvane::session
