// An employee's agent looks into its own past conversations. Both return the text that it reads.
#pragma once

#include "tools/context.h"

namespace orvane::tools {

// A count of 0 leaves the choice to the hub.
std::string SearchMyHistory(const Context& ctx, const AutomationCtx& tool, std::string_view query, uint32_t limit);
std::string ReadMyHistory(const Context& ctx, const AutomationCtx& tool, int64_t around, uint32_t before,
                          uint32_t after);

}  // namespace orvane::tools
