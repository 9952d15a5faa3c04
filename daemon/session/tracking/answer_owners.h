// Which window's agent asked for each of the model's latest answers, as the cache proxy saw them go by, and what each
// used once it had ended. Windows that share a conversation each write every answer into its transcript, or copy it
// into a fork's, and each answer is only the one window's; and some answers a transcript records nowhere. Thread-safe;
// owned by the manager, which loads what the journal of the proxy remembers at its start, as a daemon started again
// goes on reading transcripts that windows kept by their supervisors still share.
#pragma once

#include <deque>
#include <optional>
#include <unordered_map>

#include "agents/agent.h"
#include "base/io.h"
#include "base/path.h"
#include "base/sync.h"
#include "metering/cacheproxy/journal.h"

namespace orvane::session {

class AnswerOwners {
 public:
  // A transcript's reader comes to an answer within seconds of it; this is hours of answers for a busy machine.
  static constexpr size_t kRemembered = 16384;

  // The journal's latest lines are read as far as this from its end: some 2000 calls.
  static constexpr uint64_t kJournalTailBytes = 8 * MiB;

  void Record(const std::string& window_id, const std::string& answer_id);
  // Once the answer has ended, at `ended`, as the cache proxy's journal `line` of its call tells it. The answer is
  // keyed as the agent's transcript keys it, so that an answer that both tell is one.
  void Served(const metering::JournalLine& line, Time ended);

  // Records the answers that the cache proxy's journal names with their windows, of its last kJournalTailBytes, and
  // what those that ended well used. A journal that is missing or not a plain file of ours gives none.
  void Load(const Path& journal);

  // The window that asked for the answer; none for one that the proxy did not carry, or too long ago.
  std::optional<std::string> Of(const std::string& answer_id) const;

  // What the window's agent was served in answers that ended from `from` on and not after `until`, the oldest first.
  std::vector<agents::UsageDelta> ServedTo(const std::string& window_id, Time from, Time until) const;

 private:
  struct Answer {
    std::string window_id;
    std::optional<agents::UsageDelta> served;
  };
  struct State {
    std::unordered_map<std::string, Answer> answers;  // by answer id
    std::deque<std::string> order;                    // the answer ids, the oldest first
  };
  static Answer& remember(State& state, const std::string& answer_id);

  Guarded<State> state_;
};

}  // namespace orvane::session
