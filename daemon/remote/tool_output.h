// What the drivers of outside programs share: reading a program's last words.
#pragma once

#include "base/process.h"

namespace orvane::remote {

// The last line of the trimmed text, trimmed.
std::string LastLine(std::string_view text);

// Why a command that ran did not succeed: its context's error, or how it exited.
Error FailureOf(const Context& ctx, const RunResult& result);

// The standard output of `command`. A failure reads "<what>: <why>: <the last line that it printed>".
std::string RunTool(const Context& ctx, Command command, std::string_view what);

}  // namespace orvane::remote
