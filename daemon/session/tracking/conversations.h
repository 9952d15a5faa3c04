// Which conversation each agent window is in. An agent does not say, so it is looked for on disk after the window has
// started; and a window claims its transcript, so that no two follow the same one. Thread-safe; owned by the manager.
#pragma once

#include <map>

#include "session/window_table.h"

namespace orvane::session {

class Conversations : public WindowObserver {
 public:
  using Claims = std::map<std::string, std::string>;  // transcript path to window id

  Conversations(WindowTable& table, Clock& clock, Claims inherited)
      : table_(table), clock_(clock), claims_(std::move(inherited)) {}

  // One look for the window's conversation. True when one was found that it may take, and is now recorded on it.
  bool Resolve(Sess& window);

  void Claim(const Path& transcript, const std::string& window_id) { (*claims_.Lock())[transcript] = window_id; }
  bool ClaimedByAnother(const Path& transcript, const std::string& window_id) const;
  Claims AllClaims() const { return claims_.Copy(); }

  void WindowStarted(const SessPtr& window) override;
  void WindowEnded(const SessPtr&) override {}

 private:
  void keepLooking(const Context& ctx, Sess& window);
  bool accept(const Sess& window, const agents::Agent& agent, const std::string& id);

  WindowTable& table_;
  Clock& clock_;
  Guarded<Claims> claims_;
};

}  // namespace orvane::session
