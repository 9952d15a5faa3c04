// `orvaned serve`: runs the daemon, in this process or detached from the terminal.
#pragma once

#include "base/text.h"

namespace orvane::main {

int RunServe(const Strings& args);

}  // namespace orvane::main
