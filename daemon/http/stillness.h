// When this process last stood still: stopped by a signal (SIGSTOP, a terminal's SIGTSTP), by a debugger or by a
// freezer, so that none of its threads ran. Connection asks it on every read, from whichever thread reads; it wakes
// nothing while the process runs.
#pragma once

#include <optional>
#include <utility>

#include "base/sync.h"
#include "base/time.h"

namespace orvane::http {

class Stillness {
 public:
  using Still = std::pair<Instant, Instant>;  // began, ended

  // The first call starts the watch: stops that began before it are not seen.
  static Stillness& Process();

  // When it last stood still, as seen by `now`: from when it stopped to when it went on, or to `now` if it went on so
  // lately that that is not known yet.
  std::optional<Still> Last(Instant now);

 private:
  Stillness();
  void watch();
  std::optional<Still> settle(std::optional<Still>& last, Instant now);

  Guarded<std::optional<Still>> last_;
};

}  // namespace orvane::http
