// How Claude Code's tool uses and their results are shown: kind, title, diffs and terminal output. Pure.
#pragma once

#include "chat/event.h"

namespace orvane::chat::claude {

struct ToolUse {
  std::string name;
  json::Value input;
};

struct ToolResult {
  std::string text;  // what the model was told
  bool is_error;
  const json::Value& details;  // the tool's own record of what it did; may be null
};

std::string ToolKind(std::string_view name);
std::string ToolTitle(const ToolUse& use);

ToolCall StartedCall(std::string id, const ToolUse& use);
ToolCall FinishedCall(std::string id, const ToolUse& use, const ToolResult& result);

}  // namespace orvane::chat::claude
