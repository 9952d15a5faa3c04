// MEMORY.md as an agent is shown it, and the message that tells a running agent what has changed. Plain values.
#pragma once

#include "team/folder.h"
#include "team/memory/lines.h"

namespace orvane::team {

struct MemorySnapshot {
  std::string raw;       // the loaded lines and, when there are more, a notice that says how many
  Strings lines;         // the significant ones among them
  size_t truncated = 0;  // how many were not loaded
  FactKeys facts;        // of the whole file; empty in a snapshot rebuilt from `raw`
};

MemorySnapshot ParseMemorySnapshot(std::string_view content);
MemorySnapshot SnapshotFromRaw(std::string_view raw);

// A missing file is empty. Nothing when it cannot be read: that must never pass for all facts having been removed.
std::optional<MemorySnapshot> ReadMemorySnapshot(const Folder& folder);

struct MemoryDelta {
  bool changed = false;
  std::string message;    // empty when only comments, blank lines or the order changed
  Strings removed_facts;  // the keys that are gone from the whole file, not just reworded or pushed down
};

// The message lists the added and removed lines, or repeats the snapshot when that is no longer.
MemoryDelta FormatMemoryDelta(const MemorySnapshot& previous, const MemorySnapshot& current);

}  // namespace orvane::team
