// The short labels that say what a headless agent is doing.
#pragma once

#include "base/json.h"

namespace orvane::agents {

inline constexpr size_t kActivityMaxRunes = 120;

// A tool call's arguments, in the order of their keys.
using ToolInput = std::map<std::string, json::RawView, std::less<>>;

// "Read src/main.c", "Bash: make test", "server.tool".
std::string ToolLabel(const std::string& name, const ToolInput& input);

// On one line, and within kActivityMaxRunes.
std::string ClipLabel(std::string_view text);

}  // namespace orvane::agents
