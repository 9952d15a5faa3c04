// What became of a window's proposals and run requests, rebuilt from its files. Outside a window there are no
// requests, only automations.
#pragma once

#include "tools/automation/listing.h"

namespace orvane::tools {

struct RequestView {
  std::string kind;  // "proposal", "edit", "delete", "run" or "automation"
  std::string id, state, name, automation_id, run_id, message;
  std::optional<AutomationView> automation;
  std::string run_state, pr_url, output;
  int64_t at_ms = 0;  // only for the order

  std::string Line() const;
  void Fields(json::Fields& field);
};

struct StatusResult {
  std::vector<RequestView> requests;

  std::string Text() const;
  void Fields(json::Fields& field) { field("requests", requests, json::kNullIfEmpty); }
};

// All requests, the newest first; or the one request or automation with that id.
StatusResult Status(const Context& ctx, const AutomationCtx& tool, const std::string& id);

}  // namespace orvane::tools
