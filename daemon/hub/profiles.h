// /debug/pprof/{heap,allocs,threads}: the daemon's own memory and threads, in the format of the pprof tools.
#pragma once

#include "http/handler.h"

namespace orvane::hub {

void MountProfiles(http::Router& router);

}  // namespace orvane::hub
