// A run's attempts, by step path. It points into the records, which must outlive it.
#pragma once

#include "flow/replay.h"

namespace orvane::flow {

class StepLog {
 public:
  using Attempts = std::span<const StepRecord* const>;

  explicit StepLog(std::span<const StepRecord> records);

  // The first attempt first.
  Attempts Of(std::string_view path) const;
  const StepRecord* Last(std::string_view path) const;

  // Of the steps whose path begins with `prefix`: whether any has an attempt, and whether any is still running.
  bool Started(std::string_view prefix) const;
  bool Running(std::string_view prefix) const;

 private:
  std::map<std::string_view, std::vector<const StepRecord*>> attempts_;
};

}  // namespace orvane::flow
