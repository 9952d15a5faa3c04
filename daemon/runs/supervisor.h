// The process `orvaned run-supervise`: it runs one agent or command, outlives the daemon, and records how it ended.
#pragma once

#include <span>

#include "base/text.h"
#include "base/time.h"

namespace orvane::runs {

inline constexpr char kSuperviseCommand[] = "run-supervise";

// From a request to stop until the program's group is killed.
inline constexpr Duration kStopGrace = 5s;

// The whole command, given the words after its name: "--dir <run directory> -- <program> <arguments>". Returns the exit
// status, or throws Exit for bad flags.
int SuperviseMain(std::span<const std::string> words);

}  // namespace orvane::runs
