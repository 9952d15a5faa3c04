// The step logs of workflow runs. Part of the Store. A row is made only in a running run and changes only while it is
// running itself; the operations that return a bool say whether they did anything.
#pragma once

#include "automations/model.h"
#include "base/sqlite.h"

namespace orvane::automations {

struct Totals {
  double cost_usd = 0;
  int64_t input_tokens = 0, output_tokens = 0;
};

class StepTable {
 public:
  explicit StepTable(sqlite::Database& db) : db_(db) {}

  std::optional<StepRow> Get(const std::string& id);

  // In the order of dispatch.
  std::vector<StepRow> RunSteps(const std::string& run_id);
  std::vector<StepRow> ActiveSteps(const std::string& run_id);

  bool InsertStep(const StepRow& row);
  int NextSeq(const std::string& run_id);  // never one given before, also to a step since removed
  bool FinishStep(const StepRow& row);
  bool ProgressStep(const api::StepRun& step);  // a new `activity_at_ms` alone is no progress
  void DeleteStep(const std::string& id);       // only before its dispatch

  void MarkStepDispatched(const std::string& id, const std::string& child_run_id = "");
  void UnmarkStepDispatched(const std::string& id);
  void MarkStepStartAnswered(const std::string& id);

  std::string LogTail(const std::string& id);
  Totals LiveTotals(const std::string& run_id);  // of the steps that have ended
  int CountSteps(api::StepKind kind);            // the running ones of running runs
  // The nodes of those whose start a remote node has not answered for, one a step.
  Strings UnconfirmedStarts(api::StepKind kind);

  // Cancels the running steps of runs that have ended, which a crash may leave behind.
  void CloseOrphans(int64_t now_ms);

 private:
  sqlite::Database& db_;
};

}  // namespace orvane::automations
