// Whether an agent's automation is harmless enough to be switched on without the user: it can only read.
// Each function returns the reason why the user must approve, or "" when there is none.
#pragma once

#include "automations/changes/read_only_commands.h"
#include "automations/core.h"

namespace orvane::automations {

// What the workflow itself could do.
std::string AutoSafe(const api::Workflow& workflow, const CodeHost& code_host);

// That, the Space's setting, and how many timed automations agents have switched on there already, `own_id` aside.
// Call it under the Editor's lock, so that two proposals cannot both take the last place.
std::string AutoApprove(Core& core, const CodeHost& code_host, const std::string& workspace_id, const Spec& spec,
                        const std::string& own_id);

}  // namespace orvane::automations
