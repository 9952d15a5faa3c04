// The two things that a daemon can be. Each builds its parts in order, serves until it is told to stop, and takes them
// down in reverse: this is the only place that wires the layers together.
#pragma once

#include "main/daemon.h"

namespace orvane::main {

// The hub, with its built-in node and every feature.
void RunHub(ServeOptions& options);

// Only a node, which a hub calls.
void RunNode(ServeOptions& options);

}  // namespace orvane::main
