// What becomes of the branch of a run that succeeded.
#pragma once

#include "automations/core.h"

namespace orvane::automations {

// Sets the run's `pr_url` or its `reason`. Throws when `ctx` ended meanwhile: nothing is to be recorded then, so that
// the next daemon finds the run still running and delivers it again.
void DeliverRun(const Context& ctx, Core& core, api::Run& run);

}  // namespace orvane::automations
