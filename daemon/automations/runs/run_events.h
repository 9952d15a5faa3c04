// Announces the changes of runs, and sets off what follows from a run's end. Thread-safe, and never throws. Call it
// after a change has been stored, outside any transaction.
#pragma once

#include "automations/runs/progress.h"

namespace orvane::automations {

class RunEvents {
 public:
  using Publisher = std::function<void(const api::AutomationRunEvent& event, bool is_final)>;
  using FinishListener = std::function<void(const api::Run& run)>;

  RunEvents(Core& core, Progress& progress, Publisher publisher, FinishListener on_finished)
      : core_(core), progress_(progress), publisher_(std::move(publisher)), on_finished_(std::move(on_finished)) {}

  // A run was made, or its state has moved.
  void Emit(const api::Run& run);

  // Anything else about it has changed.
  void EmitRun(const std::string& run_id) { publish(run_id, nullptr); }
  void EmitStep(const StepRow& row) { publish(row.run_id, &row.step); }

  // Sets why the run waits, and says so if that is news.
  void WaitFor(const std::string& run_id, const std::string& reason);

 private:
  void publish(const std::string& run_id, const api::StepRun* step);
  void autopause(const api::Run& run);

  Core& core_;
  Progress& progress_;
  const Publisher publisher_;
  const FinishListener on_finished_;
  std::mutex publishing_;
};

}  // namespace orvane::automations
