// The little about runs that lives in memory only: why they wait, and what the agents of single runs are doing. The
// next polls rebuild it after a restart. Thread-safe.
#pragma once

#include "automations/core.h"

namespace orvane::automations {

class Progress {
 public:
  explicit Progress(Core& core) : core_(core) {}

  std::string WaitingOf(const std::string& run_id) const;

  // These return whether that is news. An empty reason means that it does not wait.
  bool SetWaiting(const std::string& run_id, const std::string& reason);
  bool SetActivity(const std::string& run_id, const api::RunStatus& status);

  void Forget(const std::string& run_id);

  // Fills in `waiting`, `active_steps` and a workflow's totals so far. Never throws.
  void Enrich(api::Run& run) const;

 private:
  struct Activity {
    std::string text;
    uint32_t tool_calls = 0;
    int64_t at_ms = 0;  // when the text last changed
  };
  struct State {
    std::map<std::string, std::string> waiting;
    std::map<std::string, Activity> activities;
  };

  void addOnlyStep(api::Run& run) const;
  void addSteps(api::Run& run) const;

  Core& core_;
  Guarded<State> state_;
};

}  // namespace orvane::automations
