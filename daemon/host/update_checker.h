// Asks the release service whether there is a newer version, and remembers the answer. Thread-safe.
#pragma once

#include <functional>

#include "base/json.h"
#include "base/sync.h"
#include "http/client.h"

namespace orvane::host {

struct Manifest {
  // Throws for a bad version, or a download address that is not HTTPS.
  static Manifest Parse(std::string_view text);

  std::string version, url, sha256, notes, notes_url;

  void Fields(json::Fields& field);
};

// By the rules of semantic versions. False when either is not one.
bool Newer(std::string_view a, std::string_view b);

struct UpdateStatus {
  std::string current;
  Manifest latest;  // the last that was read
  bool available = false;
  Time checked_at;
  std::string error;  // of the last check
  bool disabled = false, installed_brew = false;
};

class UpdateChecker {
 public:
  struct Options {
    std::string current, url;
    bool disabled = false;
    std::function<bool()> brew = [] { return false; };  // whether Homebrew installed the application
    Clock* clock = &Clock::Real();
  };
  explicit UpdateChecker(Options options) : options_(std::move(options)) {}

  UpdateStatus Status() const;

  // Asks now, unless the last attempt was only seconds ago.
  UpdateStatus Check(const Context& ctx);

  // Checks soon, and then every six hours, until `ctx` ends.
  void Run(const Context& ctx);

 private:
  struct State {
    UpdateStatus status;
    std::optional<Instant> last_try;
  };

  bool claimAttempt();
  Manifest fetch(const Context& ctx) const;

  const Options options_;
  const http::Client http_{{.max_redirects = 10}};
  Guarded<State> state_;
};

}  // namespace orvane::host
