// The automations of the caller's Space: inside a window as the node's snapshot has them, outside one from the hub.
#pragma once

#include "tools/context.h"
#include "tools/files/proposal_file.h"
#include "tools/hub_client.h"

namespace orvane::tools {

struct AutomationView {
  std::string id, name, agent, schedule, mode;
  std::string state;  // "pending", "enabled", "disabled", "rejected"; "submitted" until the hub has the proposal
  int64_t next_run_ms = 0;
  std::string proposed_by, last_run;
  uint32_t revision = 0;
  std::string description;
  Strings inputs;
  std::string change;  // "edit" or "delete", then "pending" or "submitted"

  static AutomationView Of(const api::Automation& automation);
  void Fields(json::Fields& field);
};

struct ListResult {
  std::vector<AutomationView> automations;
  bool synced = false;

  std::string Text() const;
  void Fields(json::Fields& field);
};

// The last change that an agent asked for.
struct ChangeView {
  std::string kind, state, by;
  bool restored = false;
  std::string message;

  std::string Text() const;
  void Fields(json::Fields& field);
};

struct GetResult {
  AutomationView automation;  // without its `change`
  std::string spec;
  std::optional<ChangeView> change;

  std::string Text() const;
  void Fields(json::Fields& field);
};

ListResult List(const Context& ctx, const AutomationCtx& tool);
GetResult Get(const Context& ctx, const AutomationCtx& tool, std::string_view id);

// What the other operations share.

using Automations = google::protobuf::RepeatedPtrField<api::Automation>;

// The id without blanks around it. Throws when it cannot be an automation's.
std::string RequireAutomationID(std::string_view id);

Automations HubAutomations(const Context& ctx, const HubClient& hub, const std::string& workspace_id);

// Checks the window. Nothing until the hub has synced its Space.
std::optional<api::SpaceAutomations> WindowSnapshot(const AutomationCtx& tool);

// Null, or throws, when there is none with that id.
const api::Automation* FindAutomation(const Automations& automations, std::string_view id);
const api::Automation& RequireAutomation(const Automations& automations, std::string_view id);

// The automation as it is now, by either road.
api::Automation Current(const Context& ctx, const AutomationCtx& tool, std::string_view id);

// The window's proposals that the hub has not answered, the oldest first.
std::vector<ProposalFile> Undelivered(const AutomationCtx& tool);

}  // namespace orvane::tools
