// Which commit a branch points to, read from the repository's files so that watching starts no process. Works in linked
// worktrees and submodules too. Thread-safe.
#pragma once

#include <map>

#include "base/files.h"
#include "base/sync.h"

namespace orvane::automations {

// 40 or 64 lower-case hexadecimal digits.
bool IsCommitId(std::string_view text);

class BranchHeads {
 public:
  // An empty `branch` is the one that HEAD names. Throws when there is no such repository or branch.
  std::string RefHead(const Path& repository, std::string branch);

 private:
  struct PackedRefs {
    FileInfo file;  // as it was when read
    std::map<std::string, std::string> heads;
  };

  std::string packedRef(const Path& common_dir, const std::string& ref);

  Guarded<std::map<Path, PackedRefs>> packed_;
};

}  // namespace orvane::automations
