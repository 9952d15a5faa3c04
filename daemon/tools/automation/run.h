// Starting an automation, and waiting for its run for as long as the caller likes. Giving up the wait never stops the
// run.
#pragma once

#include "tools/automation/progress.h"
#include "tools/context.h"
#include "tools/files/run_files.h"

namespace orvane::tools {

inline constexpr std::chrono::seconds kLongestRunWait = 12h;

struct RunInput {
  std::string automation_id;
  TextMap inputs;
  Duration wait{};  // for the run's end; without it, only until the run has started
  ProgressFunc progress;
};

struct AutomationRunResult {
  std::string request_id, automation_id;
  std::string state;  // how far it got: "submitted", "refused", "started", "still running" or "finished"
  std::string run_id, message, run_state, output, pr_url;
  Strings steps;

  bool refused() const { return state == "refused"; }
  std::string Text() const;
  void Fields(json::Fields& field);
};

// Throws only when the request could not be made.
AutomationRunResult Run(const Context& ctx, const AutomationCtx& tool, RunInput input);

}  // namespace orvane::tools
