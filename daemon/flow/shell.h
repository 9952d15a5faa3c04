// Putting untrusted values into a shell command so that they stay data.
#pragma once

#include "base/error.h"
#include "flow/variables.h"

namespace orvane::flow {

// A placeholder stands where the shell would run its value, however it is quoted.
inline constexpr Sentinel ErrUnsafeShell{"a value would run as code"};

inline constexpr std::string_view kVariableEnvPrefix = "ORVANE_VAR_";
inline constexpr std::string_view kVariableFileEnvPrefix = "ORVANE_VAR_FILE_";
inline constexpr size_t kShellVarMaxBytes = 1 << 20, kShellEnvMaxBytes = 8 << 20;

// Render, with each value quoted for its place in the command. Throws ErrUnsafeShell, also for a value that begins
// with "-" in a word of its own where a program still reads options.
std::string RenderShell(std::string_view command, const Scope& scope);

// Throws ErrUnsafeShell unless RenderShell accepts the command whatever the variables, but for the values that begin
// with "-" where a program reads options, which only the run can know.
void CheckShell(std::string_view command);

// "build-log.final" gives "ORVANE_VAR_BUILD_LOG_FINAL".
std::string EnvNameOf(std::string_view variable);

// The variables under their environment names. Throws when one, or all together, are too large.
Variables ShellEnv(const Variables& variables);

}  // namespace orvane::flow
