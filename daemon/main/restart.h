// `orvaned restart`: stops the daemon that holds a data directory, or has launchd restart it, and says what it did.
#pragma once

#include "base/text.h"

namespace orvane::main {

int RunRestart(const Strings& args);

}  // namespace orvane::main
