// Follows the token usage of every running agent window. Thread-safe; owned by the manager.
#pragma once

#include "session/tracking/answer_owners.h"
#include "session/tracking/conversations.h"
#include "session/tracking/usage_tracker.h"

namespace orvane::session {

// Where a window whose agent opens the conversation `agent_session_id` again begins to count it: at the end of that
// conversation's transcript as it is now. Empty for a conversation that the window begins, and for an agent that
// records no usage. `cwd` is the window's folder; empty for the home folder.
agents::UsageStart UsageStartOf(const Strings& argv, const std::string& cwd, const std::string& agent_session_id);

class WindowUsage : public WindowObserver {
 public:
  // Gets each model response once, with the transcript that holds it. It must not block.
  using Recorder = std::function<void(const Sess& window, const Path& transcript, const agents::UsageDelta& delta)>;

  WindowUsage(WindowTable& table, Conversations& conversations, const AnswerOwners& owners, Recorder recorder = {})
      : table_(table), conversations_(conversations), owners_(owners), recorder_(std::move(recorder)) {}

  // A pass every second while any running window's agent records its usage, until `ctx` ends.
  void Run(const Context& ctx, Clock& clock);

  // Empty for a window that is not followed. An ended window's is its last, for as long as the table lists it.
  agents::Usage Of(const std::string& window_id) const;

  // Reads an ended window's transcript a last time and stops following it. Returns its number of model responses.
  int64_t Finalize(Sess& window);

  void WindowStarted(const SessPtr& window) override;
  void WindowEnded(const SessPtr& window) override { Finalize(*window); }

 private:
  std::shared_ptr<UsageTracker> follow(const Sess& window);
  std::shared_ptr<UsageTracker> followLate(Sess& window);
  void tick(const Context& ctx, UsageTracker& tracker, const Sess& window, std::string_view failure) const;
  void forgetEnded();
  bool busy() const;

  WindowTable& table_;
  Conversations& conversations_;
  const AnswerOwners& owners_;
  const Recorder recorder_;
  Guarded<std::map<std::string, std::shared_ptr<UsageTracker>>> trackers_;
  Guarded<std::map<std::string, agents::Usage>> ended_;  // window id to its last usage
  Wakeup started_;                                       // by a window whose agent records its usage
};

}  // namespace orvane::session
