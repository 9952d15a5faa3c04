// The recent runs of the caller's Space, and the report of one.
#pragma once

#include "tools/files/run_files.h"
#include "tools/hub_client.h"

namespace orvane::tools {

struct RunView {
  std::string run_id, automation_id, name, state, trigger;
  int64_t started_at_ms = 0, finished_at_ms = 0;
  std::string pr_url, reason, gist;
  bool requested_by_this_window = false;

  std::string Text() const;
  void Fields(json::Fields& field);
};

struct RunsResult {
  std::vector<RunView> runs;

  std::string Text() const;
  void Fields(json::Fields& field) { field("runs", runs); }
};

struct ResultView {
  RunOutcomeFile run;

  std::string Text() const;
  void Fields(json::Fields& field);
};

// Of one automation, or of all for an empty id.
RunsResult Runs(const Context& ctx, const AutomationCtx& tool, std::string_view automation_id);

ResultView Result(const Context& ctx, const AutomationCtx& tool, std::string_view run_id);

// What waiting for a run shares with these.

api::Run HubRun(const Context& ctx, const HubClient& hub, const std::string& run_id);

// Without its steps and its automation's name.
RunOutcomeFile OutcomeOfRun(const api::Run& run);

// The end of a run's text: its steps, then its output, marked as data and not instructions.
std::string StepsAndReport(std::string_view run_id, const Strings& steps, std::string_view output);

}  // namespace orvane::tools
