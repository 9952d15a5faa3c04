// The one door through which runs are made. It decides at once whether a run starts, waits or is skipped, names its
// branch and records it. Thread-safe.
#pragma once

#include "automations/runs/capacity.h"
#include "automations/runs/run_events.h"

namespace orvane::automations {

struct RunRequest {
  api::RunTrigger trigger;
  std::string caller;
  std::string session;  // the window that asked
  TextMap inputs;
  TextMap event;                // what fired a commit or after trigger
  std::string after_of;         // the run whose end fired it
  int64_t scheduled_at_ms = 0;  // the due time of a timed fire
  std::string skip_reason;      // it is only to be recorded, as skipped

  const WorkflowRun* parent = nullptr;  // of a call
  std::string worktree;                 // where the call works

  // Writes that must be stored with the run or not at all.
  std::function<void(const api::Run&)> also_store;
};

struct Admitted {
  api::Run run;
  Permit claim;  // held for a single run that is to be launched now
};

class Admission {
 public:
  Admission(Core& core, Capacity& capacity, Progress& progress, RunEvents& events)
      : core_(core), capacity_(capacity), progress_(progress), events_(events) {}

  // As a workflow run when the automation is a scenario, otherwise as a single run. These give nothing only for a due
  // time that has been dealt with meanwhile.
  std::optional<Admitted> Admit(const Record& record, const RunRequest& request);
  std::optional<Admitted> AdmitSingle(const Record& record, const RunRequest& request);
  std::optional<Admitted> AdmitWorkflow(const Record& record, const Spec& spec, const RunRequest& request);

  // Keeps the service's other tasks off a run. Null when one of them is at work on it.
  [[nodiscard]] Permit Claim(const std::string& run_id) { return claims_.TryLock(run_id); }

  // "orvane/<name>/<date>-<time>", made unique.
  std::string BranchFor(const api::Automation& automation, Time now);

 private:
  api::Run newRun(const api::Automation& automation, const RunRequest& request, Time now);
  std::string waitingReason(const api::Run& run, const std::optional<LimitHit>& limit, Time now);
  bool store(const Record& record, const RunRequest& request, const api::Run& run, const std::function<void()>& insert);

  Core& core_;
  Capacity& capacity_;
  Progress& progress_;
  RunEvents& events_;
  KeyedMutex claims_;
};

// A name as it appears in a branch.
std::string Slug(std::string_view name);

}  // namespace orvane::automations
