// The files of employees whose windows a hub runs on this node. The node writes what it is sent and merges nothing. An
// agent works in these folders, so no link in them is ever followed. Thread-safe; owned by the local node.
#pragma once

#include "api/api.h"
#include "korvel/v0/session.pb.h"
#include "session/window_env.h"

namespace orvane::node {

// A spawn's settings as the window manager takes them, without any file.
session::EmployeeSpawn EmployeeSettings(const api::EmployeeSpawn& spawn);

class EmployeeFiles {
 public:
  explicit EmployeeFiles(Path data_dir) : data_dir_(std::move(data_dir)) {}

  // Writes the memory files, and the segment's prompt unless an earlier start did. What is refused writes nothing.
  session::EmployeeSpawn PrepareEmployeeSpawn(const api::EmployeeSpawn& spawn);

  // Writes and deletes what the hub says, then reports every memory file, with the content of those whose hash the hub
  // does not know. A file that cannot travel (too large, or not UTF-8) is reported by its hash alone. What is refused
  // changes nothing.
  api::SyncEmployeeMemoryResponse SyncEmployeeMemory(const api::SyncEmployeeMemoryRequest& request);

 private:
  const Path data_dir_;
  std::mutex writing_;
};

}  // namespace orvane::node
