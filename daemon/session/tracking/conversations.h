// Which conversation each agent window is in. An agent does not say, so it is looked for on disk after the window has
// started; and a window claims its transcript, so that no two follow the same one. Thread-safe; owned by the manager.
#pragma once

#include <map>
#include <set>

#include "agents/agent.h"
#include "session/window_table.h"

namespace orvane::session {

class Conversations : public WindowObserver {
 public:
  using Claims = std::map<std::string, std::string>;  // transcript path to window id

  Conversations(WindowTable& table, Clock& clock, Claims inherited)
      : table_(table), clock_(clock), claims_(std::move(inherited)) {}

  // One look for the window's conversation. True when one was found that it may take, and is now recorded on it. A
  // window whose command line names its conversation is in that one; for another, the newest transcript of its folder
  // is a guess, which is not made once the cache proxy has heard the window's agent name its own.
  bool Resolve(Sess& window);

  // The cache proxy heard the window's agent name the conversation that it is in.
  void Heard(const std::string& window_id) { heard_.Lock()->insert(window_id); }

  void Claim(const Path& transcript, const std::string& window_id) { (*claims_.Lock())[transcript] = window_id; }
  bool ClaimedByAnother(const Path& transcript, const std::string& window_id) const;
  Claims AllClaims() const { return claims_.Copy(); }

  void WindowStarted(const SessPtr& window) override;
  void WindowEnded(const SessPtr& window) override { heard_.Lock()->erase(window->ID()); }

 private:
  void keepLooking(const Context& ctx, Sess& window);
  std::string guess(Sess& window, const agents::Agent& agent) const;
  std::string shownOn(Sess& window, const agents::Agent& agent,
                      const std::vector<agents::Agent::Written>& recent) const;
  bool accept(const Sess& window, const agents::Agent& agent, const std::string& id);

  WindowTable& table_;
  Clock& clock_;
  Guarded<Claims> claims_;
  Guarded<std::set<std::string>> heard_;  // window ids
};

}  // namespace orvane::session
