// The `orvane` command (docs/cli.md). Each of these takes the words after its own name and returns the exit status.
#pragma once

#include "tools/cli/console.h"

namespace orvane::tools {

inline constexpr std::string_view kToolName = "orvane";

// With this process's own streams and environment.
int RunTool(const Strings& words);
int RunTool(const Strings& words, const Console& console);

int RunAutomationTool(const Strings& words, const Console& console);
int RunTeamTool(const Strings& words, const Console& console);
int RunPluginTool(const Strings& words, const Console& console);
int RunMCP(const Strings& words, const Console& console);

}  // namespace orvane::tools
