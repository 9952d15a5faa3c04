// One VM Space, as vms.json holds it: its container, its node and the Space on that node.
#pragma once

#include "api/api.h"
#include "hub/machine_registry.h"
#include "korvel/v0/workspace.pb.h"

namespace orvane::hub {

struct VmEntry {
  std::string node_id;    // "vm-" and 8 hexadecimal digits
  std::string container;  // "orvane-" and the node id
  std::string workspace_id, name;
  std::string root_dir;         // mounted at the same path; may be empty
  std::string profile;          // its folder under profiles/ is the node's home
  std::string image;            // the one it was last started from
  int port = 0;                 // on 127.0.0.1, published to the node's port
  int cpus = 0, memory_mb = 0;  // both 0 for an entry from before they were stored

  void Fields(json::Fields& field) {
    field("node_id", node_id);
    field("container", container);
    field("workspace_id", workspace_id);
    field("name", name);
    field("root_dir", root_dir);
    field("profile", profile);
    field("image", image);
    field("port", port);
    field("cpus", cpus, json::kOmitEmpty);
    field("memory_mb", memory_mb, json::kOmitEmpty);
  }
  bool operator==(const VmEntry&) const = default;
};

class VmRegistry : public MachineRegistry<VmEntry> {
 public:
  using MachineRegistry::MachineRegistry;

  std::optional<VmEntry> ByWorkspace(const std::string& workspace_id) const {
    return By(&VmEntry::workspace_id, workspace_id);
  }

  // Replaces the entry of its node. Throws when there is none.
  void Update(const VmEntry& entry) {
    if (!ByNode(entry.node_id)) throw Error("vm {} is not registered", entry.node_id);
    Edit([&](VmEntry& stored) {
      if (stored.node_id == entry.node_id) stored = entry;
    });
  }
};

// What a listed entry shows: its own figures, or those of the time before they were stored.
api::VmResources EntryResources(const VmEntry& entry);

}  // namespace orvane::hub
