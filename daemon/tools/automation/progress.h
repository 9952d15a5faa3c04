// One-line news of a run that a tool is waiting for. For one thread.
#pragma once

#include "api/api.h"
#include "base/clock.h"
#include "korvel/v0/automation.pb.h"

namespace orvane::tools {

// Takes each line. May be empty.
using ProgressFunc = std::function<void(const std::string& line)>;

// "Review: running · check — claude: Read a.cpp (+2 more), 2m5s". Without `now` the elapsed time is left out.
std::string ProgressText(const api::RunProgress& progress, std::optional<Time> now);

// Sends what has changed at once, and repeats what has not now and then.
class ProgressReporter {
 public:
  ProgressReporter(ProgressFunc sink, const Clock& clock) : sink_(std::move(sink)), clock_(clock) {}

  void Report(const std::string& line) { report(line, line); }
  void ReportRun(const api::RunProgress& progress);

 private:
  void report(const std::string& key, const std::string& line);

  const ProgressFunc sink_;
  const Clock& clock_;
  std::string last_key_;
  Instant last_sent_;
};

}  // namespace orvane::tools
