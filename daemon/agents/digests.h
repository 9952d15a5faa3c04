// Handoff digests: for each agent session a Markdown file that retells it, so that another agent can take over. Owned
// by the node; thread-safe.
#pragma once

#include <map>

#include "agents/agent.h"
#include "base/tasks.h"

namespace orvane::agents {

struct DigestInfo {
  Path path;
  int64_t bytes = 0;
  std::string last_user_prompt, last_assistant_message;

  bool operator==(const DigestInfo&) const = default;
};

class Digests {
 public:
  // Writes them into `directory`, and never removes one.
  explicit Digests(Path directory, Clock& clock = Clock::Real()) : directory_(std::move(directory)), clock_(clock) {}

  // The last digest built, at once: empty before the first, and for an agent that has none. When the transcript has
  // changed, a new one is built in the background, at most every 5 s.
  DigestInfo DigestFor(const Agent& agent, const std::string& cwd, const std::string& session_id,
                       const Path& transcript);

  Path DigestPathFor(std::string_view bin, std::string_view session_id) const;

  // Until no build is under way. False when `ctx` ended first.
  bool WaitIdle(const Context& ctx) { return builds_.Wait(ctx); }

 private:
  class Entry;
  struct Cached {
    std::shared_ptr<Entry> entry;
    Instant last_used;
  };
  struct Cache {
    std::map<std::pair<std::string, std::string>, Cached> entries;  // by the paths of transcript and digest
    Instant next_sweep;
  };

  std::shared_ptr<Entry> entryFor(const Agent& agent, const std::string& cwd, const std::string& session_id,
                                  const Path& transcript);

  const Path directory_;
  Clock& clock_;
  Guarded<Cache> cache_;  // taken before an entry's lock
  TaskGroup builds_;
};

}  // namespace orvane::agents
