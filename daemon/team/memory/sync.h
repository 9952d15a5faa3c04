// Keeps the copy of an employee's memory on a VM node in step with the hub's, by a three-way merge against the hashes
// that the two sides last agreed on. A change on one side wins; in a true conflict the hub's version wins and the lines
// that only the VM had go to the archive. The agreed hashes live in memory only. Thread-safe; owned by the service,
// whose callers keep two syncs of one employee apart.
#pragma once

#include "team/memory/tracker.h"

namespace orvane::team {

// Over this, or with bytes that are no UTF-8, a file cannot travel between the hub and a node.
inline constexpr size_t kMaxSyncedMemoryBytes = 1 * MiB;

// The memory files that may travel; each of the others is logged, and stays where it is.
std::vector<api::MemoryFile> TravellingMemoryFiles(const Folder& folder, std::string_view employee_id);

class MemorySync {
 public:
  MemorySync(Office& office, MemoryTracker& memory) : office_(office), memory_(memory) {}

  // Pulls, merges and pushes; nothing for this machine's node. Throws ErrNodeDown among others, and then the agreed
  // hashes stay as they were.
  void Sync(const Context& ctx, const std::string& employee_id, const std::string& node_id);

  // The same, for the callers that must go on: ErrNodeDown is expected and not logged.
  void SyncOrWarn(const Context& ctx, const std::string& employee_id, const std::string& node_id,
                  std::string_view message);

  // What a new window on the node was given.
  void Agreed(const std::string& employee_id, const std::string& node_id, const std::vector<api::MemoryFile>& files);
  void Forget(const std::string& employee_id);

  // The paths that the last sync with the node had to leave as they were there; a new window is not given them.
  std::set<std::string> LeftOut(const std::string& employee_id, const std::string& node_id) const;

  std::optional<std::map<std::string, std::string>> AgreedHashes(const std::string& employee_id,
                                                                 const std::string& node_id) const;

 private:
  using Hashes = std::map<std::string, std::string>;
  static std::string key(const std::string& employee_id, const std::string& node_id) {
    return employee_id + '\0' + node_id;
  }

  Office& office_;
  MemoryTracker& memory_;
  struct Agreement {
    Hashes hashes;
    std::set<std::string> left_out;
  };
  Guarded<std::map<std::string, Agreement>> agreed_;
};

}  // namespace orvane::team
