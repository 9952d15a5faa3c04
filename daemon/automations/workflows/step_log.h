// Writes what becomes of steps, and announces it. A row ends once: of a cancel and a poll that race, the first stands.
// Thread-safe.
#pragma once

#include "automations/runs/run_events.h"

namespace orvane::automations {

class StepLog {
 public:
  StepLog(Core& core, RunEvents& events) : core_(core), events_(events) {}

  // False when the run has ended meanwhile, or the row could not be stored.
  bool Insert(const StepRow& row);

  // Takes what a step that is still running reports.
  void NoteProgress(StepRow& row, const api::RunStatus& status);

  // Stores the result that the row holds.
  void Finish(StepRow& row);

  // These end it now.
  void Fail(StepRow& row, const std::string& error) { end(row, api::RUN_STATE_FAILED, error); }
  void Cancel(StepRow& row) { end(row, api::RUN_STATE_CANCELLED, kCancelled); }

  // Whether so long has passed since its dispatch that no launch of it can still be under way.
  bool LaunchOverdue(const StepRow& row) const;

 private:
  void end(StepRow& row, api::RunState state, const std::string& error);

  Core& core_;
  RunEvents& events_;
};

// Whether a node has been given any of these steps.
bool HasDispatched(std::span<const StepRow> rows);

}  // namespace orvane::automations
