// The sessions that `mutagen sync list` prints, and what they mean to a user.
#pragma once

#include <map>

#include "api/api.h"
#include "base/text.h"
#include "korvel/v0/workspace.pb.h"

namespace orvane::remote {

// The label that ties a session to its Space.
inline constexpr char kSyncLabel[] = "orvane-ws";

struct SyncProgress {
  std::string status, last_error;
  std::string halted;  // why it has stopped, if it has
  uint64_t cycles = 0, files = 0;
  uint64_t received_files = 0, expected_files = 0, received_bytes = 0;  // of the transfer under way

  struct Description {
    std::string text;
    uint32_t percent = 0;  // below 100
  };
  bool Synced() const { return cycles > 0; }
  Description Describe() const;
};

struct SyncSession {
  api::SyncStatus status;
  SyncProgress progress;
  Strings ignore;
  std::string remote;  // "user@host:port" of the far side; empty unless that is reached by ssh
};

using SyncSessions = std::map<std::string, SyncSession>;  // by Space

SyncSessions ParseSessions(std::string_view output);

}  // namespace orvane::remote
