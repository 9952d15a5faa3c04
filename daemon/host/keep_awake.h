// Keeps a Mac from idle sleep while agents work, by running `caffeinate`. The user's switch is kept and reported on
// every platform; the loop holds nothing awake where there is no such program. Thread-safe; owned by the local node.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/process.h"
#include "host/settings.h"

namespace orvane::host {

struct KeepAwakeConfig {
  // From ORVANE_KEEP_AWAKE and ORVANE_KEEP_AWAKE_MINUTES.
  static KeepAwakeConfig FromEnv();

  bool enabled = true;
  Duration window = 10min;  // how long after the last activity the host stays awake
};

class Keeper {
 public:
  using Activity = std::function<std::vector<Time>()>;

  Keeper(const Path& data_dir, KeepAwakeConfig config);

  bool Enabled() const { return state_.Lock()->on && !ForcedOff(); }
  bool ForcedOff() const { return !config_.enabled; }

  // Whether the host is being kept awake now.
  bool Held() const;

  // The user's switch. It takes effect even when saving it throws.
  void SetEnabled(bool on);

  // Follows `activity` until `ctx` ends. Returns at once on a host without `caffeinate`.
  void Run(const Context& ctx, Clock& clock, const Activity& activity);

 private:
  struct State {
    bool on = true;
    std::optional<Process> process;

    bool alive() const { return process && !process->TryWait(); }
  };

  void set(bool want);

  const Settings settings_;
  const KeepAwakeConfig config_;
  Guarded<State> state_;
  Wakeup poke_;
};

}  // namespace orvane::host
