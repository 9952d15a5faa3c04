// Finds the rules by which a project's own Claude Code settings forbid our MCP tools, so that clients can show them.
#pragma once

#include "base/path.h"
#include "base/text.h"

namespace orvane::session {

// "<settings file>: <rule>" for each. Thread-safe, and cheap while the files stay as they are.
Strings ProjectToolDenies(const Path& root);

}  // namespace orvane::session
