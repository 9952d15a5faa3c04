// The records that the service's classes pass between them, and the few facts about runs that all of them need.
#pragma once

#include <google/protobuf/descriptor.h>

#include <map>
#include <string>

#include "api/api.h"
#include "base/io.h"
#include "base/text.h"
#include "korvel/v0/automation.pb.h"

namespace orvane::automations {

inline constexpr size_t kResultMaxBytes = 4 * KiB;   // of a run's `result_text`, and of a step's output as shown
inline constexpr size_t kOutputMaxBytes = 64 * KiB;  // of a run's or a step's output as kept

// The classes of failure that a node tells apart.
inline constexpr std::string_view kErrorInfra = "infra", kErrorQuota = "quota", kErrorAuth = "auth";

// As the reason of a run or the error of a step.
inline constexpr char kCancelled[] = "cancelled", kTimedOut[] = "timeout", kChangedByAgent[] = "changed by agent";

// The hub's own node, as the hub names it. Runs and changes name it "".
inline constexpr std::string_view kLocalNode = "local";
inline std::string RunNodeID(std::string_view node_id) { return std::string(node_id == kLocalNode ? "" : node_id); }

using TextMap = std::map<std::string, std::string>;
inline TextMap ToTextMap(const auto& map) { return {map.begin(), map.end()}; }

// The name of an API enum's value, or its number when it has none.
template <class Enum>
std::string EnumText(Enum value) {
  const auto* named = google::protobuf::GetEnumDescriptor<Enum>()->FindValueByNumber(value);
  return named ? named->name() : std::to_string(value);
}

constexpr bool IsFinal(api::RunState state) {
  return state == api::RUN_STATE_SUCCEEDED || state == api::RUN_STATE_FAILED || state == api::RUN_STATE_SKIPPED ||
         state == api::RUN_STATE_CANCELLED;
}

inline const std::string& OutputOf(const api::Run& run) {
  return run.output().empty() ? run.result_text() : run.output();
}

// A stored automation.
struct Record {
  api::Automation automation;
  int64_t last_scheduled_ms = 0;  // timed fires are done up to here
  int64_t decided_at_ms = 0;      // when its proposal was approved or rejected
  std::string last_change_id;
};

// A run of a multi-step scenario.
struct WorkflowRun {
  api::Run run;
  std::string spec;      // as it was at admission
  std::string root;      // the top-level run of its chain of calls
  std::string worktree;  // where steps work that name none: the caller's, for a called run
  api::AutomationMode mode = api::AUTOMATION_MODE_READ_ONLY;
  bool full_access = false;

  bool called() const { return !run.parent_run_id().empty(); }
};

// One attempt of one step of a workflow run.
struct StepRow {
  api::StepRun step;
  std::string run_id;
  int seq = 0;
  std::string worktree;           // as planned
  bool dispatched = false;        // handed to a node, or its child run recorded
  bool start_unanswered = false;  // handed to a node that has not answered for its start, nor for it since
  uint32_t timeout_min = 0;
  std::string output, structured;  // whole; `step` shows their start
  uint32_t commits = 0;
  std::string log_tail;  // only ever written

  bool running() const { return step.state() == api::RUN_STATE_RUNNING; }
  const std::string& answer() const { return structured.empty() ? output : structured; }
};

}  // namespace orvane::automations
