// A window's MCP server: JSON-RPC 2.0, one value to a line. One thread reads and runs the quick tools; each call that
// may wait for long has a thread of its own, and a few dozen may wait at once.
#pragma once

#include "base/io.h"
#include "tools/context.h"

namespace orvane::tools {

inline constexpr size_t kMcpMaxLineBytes = 4 * MiB;

// Until the input ends. The calls still waiting then are cut short, and answered.
void ServeMCP(const Context& ctx, Reader& in, Writer& out, const AutomationCtx& tool);

}  // namespace orvane::tools
