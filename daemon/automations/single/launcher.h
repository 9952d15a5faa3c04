// Hands single runs to their nodes, and ends those that the hub gives up by itself. Thread-safe.
#pragma once

#include "automations/runs/admission.h"

namespace orvane::automations {

class Launcher {
 public:
  Launcher(Core& core, RunEvents& events) : core_(core), events_(events) {}

  // For a running run whose claim the caller holds. A failure is recorded on the run, unless `ctx` has ended: the run
  // is then left for the next poll to queue again.
  void Launch(const Context& ctx, api::Run run, const api::Automation& automation);

  // Does nothing for a run that was not admitted to start now.
  void LaunchInBackground(const Context& ctx, Admitted admitted, api::Automation automation);

  // Ends a queued or running run without a word to its node. Returns it, unless it had ended already.
  std::optional<api::Run> Finish(const std::string& run_id, api::RunState state, std::string_view reason);

  // Takes no claim: the compare-and-sets decide between it and a launch.
  void Cancel(const std::string& run_id);

  // Keeps the end of the run's log, then has the node remove its folder, unless that holds the work of a branch.
  void Cleanup(const Context& ctx, const api::Run& run);

 private:
  api::RunSpec specFor(const api::Run& run, api::Automation automation);
  void failToStart(const Context& ctx, const std::string& run_id, const Error& error);

  Core& core_;
  RunEvents& events_;
};

}  // namespace orvane::automations
