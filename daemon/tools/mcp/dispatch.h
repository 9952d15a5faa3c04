// From a tool's name and arguments to its operation, and from the outcome to a tool result.
#pragma once

#include "tools/automation/progress.h"
#include "tools/context.h"

namespace orvane::tools {

// Whether a call may wait for long, and so runs beside the others and can be cancelled.
bool IsAsynchronousTool(std::string_view name);

// Nothing when the window is not offered that tool. A failed operation is a result too, with "isError".
std::optional<json::Value> CallMcpTool(const Context& ctx, const AutomationCtx& tool, std::string_view name,
                                       const json::Raw& arguments, const ProgressFunc& progress = {});

}  // namespace orvane::tools
