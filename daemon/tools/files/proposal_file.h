// What a window writes to propose, edit or delete an automation.
#pragma once

#include "api/api.h"
#include "base/io.h"
#include "base/json.h"
#include "korvel/v0/automation.pb.h"

namespace orvane::tools {

inline constexpr size_t kMaxNameRunes = 100, kMaxPromptBytes = 32 * KiB;
inline constexpr uint32_t kMaxEveryHours = 366 * 24;

// "read-only" or "changes-code", from their looser spellings. Throws for anything else.
std::string NormalizeMode(std::string_view text);
api::AutomationMode ModeProto(std::string_view mode);

// Whether the time-zone database has a zone of that name.
bool KnownZone(std::string_view name);

struct ScheduleSpec {
  std::string kind;  // "daily", "weekly", "interval"; empty when there is no schedule
  uint32_t minute_of_day = 0;
  uint32_t weekdays = 0;  // bit 0 is Sunday
  uint32_t every_hours = 0;
  std::string tz;

  bool Valid() const;
  api::Schedule Proto() const;
  void Fields(json::Fields& field);
};

struct ProposalFile {
  std::string id, name, prompt, agent;
  ScheduleSpec schedule;
  std::string mode;
  int64_t created_at_ms = 0;
  std::string kind;  // "update", "delete"; empty for a new automation
  std::string automation_id, spec;
  uint32_t base_revision = 0;

  // A new automation that is given by its fields, not by a spec.
  bool simple() const { return kind.empty() && spec.empty(); }

  // Sets what AgentProposal and ProposeAutomationRequest have in common.
  void Fill(auto& message, const std::string& workspace_id) const {
    message.set_workspace_id(workspace_id);
    message.set_kind(changeKind());
    message.set_automation_id(automation_id);
    message.set_spec(spec);
    message.set_base_revision(base_revision);
    if (simple()) *message.mutable_automation() = automation(workspace_id);
  }

  void Fields(json::Fields& field);

 private:
  api::ChangeKind changeKind() const;
  api::Automation automation(const std::string& workspace_id) const;
};

// Whether it may go to the hub. Normalises it.
bool SanitizeProposal(ProposalFile& proposal);

}  // namespace orvane::tools
