// A spec's role in the terms of the agent adapters.
#pragma once

#include "agents/headless.h"
#include "flow/spec.h"

namespace orvane::flow {

agents::HeadlessTools HeadlessToolsOf(const api::RoleTools& tools);

}  // namespace orvane::flow
