// Listing, reading, creating, updating and deleting teammates. Inside a window the hub confines these to the window's
// Space; outside one they work on the Space around the working directory, or on the Personal Team.
#pragma once

#include <array>

#include "tools/context.h"
#include "tools/teammates/results.h"

namespace orvane::tools {

inline constexpr std::array<std::string_view, 3> kTeamSupportedAgents = {"claude", "grok", "agy"};

// Whose teammates to list. A window always gets those of its Space.
enum class TeamScope { kSpace, kAll, kPersonal };

struct TeamCreateInput {
  std::string name, role, job_description, agent, color;
  TextMap chat_settings;
  std::string initial_memory;
  bool personal = false;
};

// What is absent stays as it is.
struct TeamUpdateInput {
  std::string employee_id;
  int64_t expected_updated_at_ms = 0;  // 0: as it is when the update begins
  std::optional<std::string> name, role, job_description, agent, color;
  std::optional<TextMap> chat_settings;
};

TeamListResult TeamList(const Context& ctx, const AutomationCtx& tool, TeamScope scope = TeamScope::kSpace);
TeamGetResult TeamGet(const Context& ctx, const AutomationCtx& tool, std::string_view id);
TeamSaveResult TeamCreate(const Context& ctx, const AutomationCtx& tool, const TeamCreateInput& input);
TeamSaveResult TeamUpdate(const Context& ctx, const AutomationCtx& tool, const TeamUpdateInput& input);

// With an expected time of 0, whatever has happened to the teammate meanwhile.
TeamDeleteResult TeamDelete(const Context& ctx, const AutomationCtx& tool, std::string_view id,
                            int64_t expected_updated_at_ms);

}  // namespace orvane::tools
