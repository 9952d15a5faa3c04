// The changes of Claude Code's file tools (Edit, Write, MultiEdit) as diffs. Pure.
#pragma once

#include "chat/claude/tools.h"

namespace orvane::chat::claude {

// What the tool is about to change, from its input alone. None for any other tool.
std::vector<ToolContent> IntendedDiffs(const ToolUse& use);

// What it did change, from its record: the whole file when that fits, else one diff for each hunk.
std::vector<ToolContent> AppliedDiffs(const ToolUse& use, const json::Value& details);

}  // namespace orvane::chat::claude
