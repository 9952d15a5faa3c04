// Follows the conversation that an agent window switches to, as the cache proxy sees it in the window's requests. Only
// interactive conversations are taken, and none that another window follows. Thread-safe; owned by the manager.
#pragma once

#include "session/tracking/conversations.h"

namespace orvane::session {

// The entrypoint that a transcript names in its last lines ("cli" for an interactive one); "" when none.
std::string TranscriptEntrypoint(const Path& transcript);

class EntrypointCache {
 public:
  static constexpr size_t kSize = 64;
  static constexpr Duration kRecheck = 60s;

  explicit EntrypointCache(const Clock& clock = Clock::Real(), std::function<std::string(const Path&)> read = {})
      : clock_(clock), read_(read ? std::move(read) : TranscriptEntrypoint) {}

  std::string Get(const Path& transcript);

 private:
  struct Verdict {
    std::string entrypoint;
    Instant at;
  };
  const Clock& clock_;
  const std::function<std::string(const Path&)> read_;
  Guarded<std::map<Path, Verdict>> verdicts_;
};

class AgentSessions {
 public:
  AgentSessions(WindowTable& table, Conversations& conversations) : table_(table), conversations_(conversations) {}

  // The proxy saw `session_id` in a request of the window. A conversation whose transcript is not written yet is
  // looked at again by Run. Never throws.
  void Follow(const std::string& window_id, const std::string& session_id);

  // Looks every second at the conversations heard of before their transcripts were written, while there are any,
  // until `ctx` ends.
  void Run(const Context& ctx, Clock& clock);

 private:
  enum class Verdict { kTaken, kRefused, kNotYetWritten };
  Verdict follow(Sess& window, const std::string& session_id);

  WindowTable& table_;
  Conversations& conversations_;
  EntrypointCache entrypoints_;
  Guarded<std::map<std::string, std::string>> unwritten_;  // window id to the last conversation heard of
  Wakeup unwritten_added_;
};

}  // namespace orvane::session
