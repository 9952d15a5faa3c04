// Which window's agent asked for each of the model's latest answers, as the cache proxy saw them go by. Windows that
// share a conversation each write every answer into its transcript, or copy it into a fork's, and each answer is only
// the one window's. Thread-safe; owned by the manager, which loads what the journal of the proxy remembers at its
// start, as a daemon started again goes on reading transcripts that windows kept by their supervisors still share.
#pragma once

#include <deque>
#include <optional>
#include <unordered_map>

#include "base/io.h"
#include "base/path.h"
#include "base/sync.h"

namespace orvane::session {

class AnswerOwners {
 public:
  // A transcript's reader comes to an answer within seconds of it; this is hours of answers for a busy machine.
  static constexpr size_t kRemembered = 16384;

  // The journal's latest lines are read as far as this from its end: some 2000 calls.
  static constexpr uint64_t kJournalTailBytes = 8 * MiB;

  void Record(const std::string& window_id, const std::string& answer_id);

  // Records the answers that the cache proxy's journal names with their windows, of its last kJournalTailBytes. A
  // journal that is missing or not a plain file of ours gives none.
  void Load(const Path& journal);

  // The window that asked for the answer; none for one that the proxy did not carry, or too long ago.
  std::optional<std::string> Of(const std::string& answer_id) const;

 private:
  struct State {
    std::unordered_map<std::string, std::string> owners;  // answer id to window id
    std::deque<std::string> order;                        // the answer ids, the oldest first
  };
  Guarded<State> state_;
};

}  // namespace orvane::session
