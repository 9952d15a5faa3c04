// All that an agent knows of Orvane: which tools its window is offered, what each says of itself, and the instructions.
#pragma once

#include "tools/context.h"

namespace orvane::tools {

// The definitions for tools/list. A tool that is not among them cannot be called.
json::Array McpToolsFor(const AutomationCtx& tool);

std::string McpInstructions(const AutomationCtx& tool);

}  // namespace orvane::tools
