// The two views of an agent's settings, what the user chose and what the agent reports, and the choices that wait for
// a restart. Not thread-safe; the conversation guards it.
#pragma once

#include "chat/transport.h"

namespace orvane::chat {

class Settings {
 public:
  explicit Settings(Config chosen) : chosen_(std::move(chosen)) {}

  // What the daemon saves for the window.
  const Config& chosen() const { return chosen_; }

  void Choose(const std::string& id, const std::string& value) { chosen_[id] = value; }

  // A choice that only a restart can apply.
  void Defer(const std::string& id, const std::string& value) { deferred_[id] = chosen_[id] = value; }
  bool wants_restart() const { return !deferred_.empty(); }
  Config TakeDeferred() { return std::exchange(deferred_, {}); }

  // What a restarted agent begins with.
  Config ForLaunch() const;

  // A choice follows what the agent reports for it.
  void Learn(const std::vector<ConfigOption>& options);

  // Forgets what the agent no longer offers.
  void Prune(const std::vector<ConfigOption>& options);

 private:
  Config chosen_, reported_, deferred_;
};

}  // namespace orvane::chat
