// Whether a tool rule lets an agent do nothing but read with `git` or `gh`. Pure: no shell is run, nothing is expanded.
#pragma once

#include "base/text.h"

namespace orvane::automations {

// The code-hosting service that `gh` may talk to.
struct CodeHost {
  std::string name = "github.com";
  std::string api_name = "api.github.com";
};

// For rules such as "Bash(git log:*)" and "Bash(gh api repos/owner/name)".
bool SafeAllowRule(std::string_view rule, const CodeHost& host = {});

// Throws why the command is refused. A wildcard stands for any further words.
void ValidateReadOnlyCommand(std::string_view command, bool wildcard, const CodeHost& host = {});

// A strict subset of the shell's word splitting. Throws at anything that could expand, redirect or chain.
Strings TokenizeShell(std::string_view command);

}  // namespace orvane::automations
