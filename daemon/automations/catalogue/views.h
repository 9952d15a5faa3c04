// A stored automation as clients and agents see it, with all that is worked out rather than stored. Thread-safe.
#pragma once

#include "automations/runs/capacity.h"
#include "automations/runs/progress.h"

namespace orvane::automations {

// The short view, for agents, goes without the parsed workflow, the history and the usage limits.
enum class Detail { kShort, kFull };

class Views {
 public:
  Views(Core& core, Capacity& capacity, Progress& progress) : core_(core), capacity_(capacity), progress_(progress) {}

  api::Automation Full(const Record& record);

  // A Space's automations, without the proposals that were rejected long ago.
  google::protobuf::RepeatedPtrField<api::Automation> Visible(const std::string& workspace_id, Detail detail);

 private:
  api::Automation view(const Record& record, Detail detail, const UsageLimits& limits);
  void addHistory(api::Automation& automation, const Record& record, Detail detail);
  std::string nextRunNote(const std::string& agent, const UsageLimits& limits);

  Core& core_;
  Capacity& capacity_;
  Progress& progress_;
};

}  // namespace orvane::automations
