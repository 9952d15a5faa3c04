// Tells a new context what happened in the one before: the last messages, the plan, the files changed and the commands
// run, in at most 8,000 characters and with secrets masked. Thread-safe.
#pragma once

#include "team/segment.h"

namespace orvane::team {

// Empty when the log is empty or cannot be read.
std::string BuildRecentContext(const Path& data_dir, const Segment& previous);

}  // namespace orvane::team
