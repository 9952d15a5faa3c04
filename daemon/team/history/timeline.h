// An employee's whole conversation as one stream: closed segments from their logs, the open one from its window, and on
// into each segment that starts meanwhile. Runs on the caller's thread.
#pragma once

#include "team/office.h"

namespace orvane::team {

// Returns when `ctx` ends, or when all was sent and no window runs. Throws OutOfRange for a `from` that is no event's
// offset.
void StreamTimeline(const Context& ctx, Office& office, const std::string& employee_id, int64_t from,
                    const SendChatEvent& send);

}  // namespace orvane::team
