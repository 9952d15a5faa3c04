// One SSH server, as servers.json holds it.
#pragma once

#include "hub/machine_registry.h"

namespace orvane::hub {

struct ServerEntry {
  std::string node_id, target;
  std::string os;          // what `uname -sm` said
  int local_port = 0;      // this end of the tunnel
  Strings workspaces;      // those known to live there
  std::string node_place;  // remote::ServerFacts::NodePlace, as the hub last reached the server

  // Whether both reach one node, by whatever names.
  bool SharesNodeWith(const ServerEntry& other) const {
    return target == other.target || (!node_place.empty() && node_place == other.node_place);
  }

  void Fields(json::Fields& field) {
    field("node_id", node_id);
    field("ssh_target", target);
    field("os", os);
    field("local_port", local_port);
    field("workspaces", workspaces, json::kOmitEmpty);
    field("node_place", node_place, json::kOmitEmpty);
  }
  bool operator==(const ServerEntry&) const = default;
};

using ServerRegistry = MachineRegistry<ServerEntry>;

}  // namespace orvane::hub
