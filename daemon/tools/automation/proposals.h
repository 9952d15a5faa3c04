// Proposing, editing and deleting automations. An agent never changes one itself: each of these hands the hub a
// proposal, which it applies at once or holds for the user. Once a proposal has left, nothing here fails any more.
#pragma once

#include "tools/automation/schedule.h"
#include "tools/context.h"

namespace orvane::tools {

// Either a spec or the other fields.
struct ProposeInput {
  std::string name, prompt, agent, mode;
  ScheduleInput schedule;
  std::string spec;
};

struct ProposeResult {
  std::string id;  // the request's inside a window, the automation's outside one
  std::string kind, name;
  std::string state;  // the hub's answer, or "submitted" when none came in time
  std::string automation_id, message;

  // Nothing changed: the hub turned it down at once, as an edit based on a revision that is no longer current.
  bool refused() const { return state == "rejected"; }
  std::string Text() const;
  void Fields(json::Fields& field);
};

ProposeResult Propose(const Context& ctx, const AutomationCtx& tool, const ProposeInput& input);

// The hub refuses these unless `revision` is still current. By default it is the one that the tool sees.
ProposeResult Update(const Context& ctx, const AutomationCtx& tool, std::string_view id,
                     std::optional<uint32_t> revision, const ProposeInput& input);
ProposeResult Delete(const Context& ctx, const AutomationCtx& tool, std::string_view id,
                     std::optional<uint32_t> revision);

// The agents that can run an automation.
Strings HeadlessAgentNames();

void CheckPromptSize(std::string_view prompt);

}  // namespace orvane::tools
