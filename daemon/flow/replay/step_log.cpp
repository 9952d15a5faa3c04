/*
 * Indexes the run's records by step path and sorts the attempts of each path by number, so the
 * order of the log does not matter. Sorted paths also put all steps below a prefix side by side,
 * which the prefix searches rely on.
 */
#include "flow/replay/step_log.h"

#include "base/collections.h"

namespace orvane::flow {

StepLog::StepLog(std::span<const StepRecord> records) {
  for (const StepRecord& record : records) attempts_[record.path].push_back(&record);
  for (auto& [path, attempts] : attempts_) std::ranges::sort(attempts, {}, &StepRecord::attempt);
}

StepLog::Attempts StepLog::Of(std::string_view path) const {
  const auto* attempts = Find(attempts_, path);
  return attempts ? Attempts(*attempts) : Attempts();
}

const StepRecord* StepLog::Last(std::string_view path) const {
  const Attempts attempts = Of(path);
  return attempts.empty() ? nullptr : attempts.back();
}

bool StepLog::Started(std::string_view prefix) const {
  // The first path not below the prefix begins with it if one does.
  const auto first = attempts_.lower_bound(prefix);
  return first != attempts_.end() && first->first.starts_with(prefix);
}

bool StepLog::Running(std::string_view prefix) const {
  for (auto step = attempts_.lower_bound(prefix); step != attempts_.end() && step->first.starts_with(prefix); ++step) {
    // Only the newest attempt counts.
    if (!step->second.back()->done) return true;
  }
  return false;
}

}  // namespace orvane::flow
