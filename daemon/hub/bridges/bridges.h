// What closes the gap between this machine and a window on another one. Owned by the daemon; it outlives the server.
#pragma once

#include "hub/bridges/forwards.h"
#include "hub/bridges/relays.h"
#include "hub/bridges/twins.h"

namespace orvane::hub {

struct Bridges {
  Bridges(Core& core, session::Registry& local_spaces) : twins(core, local_spaces), relays(core), forwards(core) {}

  Twins twins;
  Relays relays;
  Forwards forwards;
};

}  // namespace orvane::hub
