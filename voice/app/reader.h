// Turns the client's input into commands. Runs on the command thread.
#pragma once

#include <functional>

#include "app/output.h"
#include "core/command.h"

namespace orvane::voice {

// Reads `descriptor` to its end and hands over each command as soon as its line is complete. Blank lines are skipped
// and any other line that is no command costs a "bad_command" event. Throws std::system_error when reading fails.
void ReadCommands(int descriptor, Output& output, const std::function<void(const Command&)>& handle);

}  // namespace orvane::voice
