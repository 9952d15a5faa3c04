// The sync of server Spaces' folders with this machine, and a short-lived picture of how each is doing. Without the
// sync program there are no sessions, and only starting one fails. Thread-safe; owned by the servers feature.
#pragma once

#include "hub/operation.h"
#include "remote/sync/mutagen.h"

namespace orvane::hub {

class FolderSync {
 public:
  struct Listing {
    remote::SyncSessions sessions;
    std::optional<Error> error;
  };

  FolderSync(const Path& data_dir, const Path& ssh_dir);

  const std::optional<Error>& unavailable() const { return unavailable_; }

  void Start(const Context& ctx, const remote::SyncSpec& spec);

  // Until the first full cycle, with its progress on `operation`. After ten minutes it is left to go on by itself.
  void WaitInitial(const Context& ctx, const std::string& workspace_id, Operation& operation);

  // Only logs a failure.
  void Terminate(const Context& ctx, const std::string& workspace_id);

  // At most two seconds old. Callers that come together share one listing.
  std::shared_ptr<const Listing> List(const Context& ctx);
  std::optional<remote::SyncSession> Of(const Context& ctx, const std::string& workspace_id);

 private:
  struct Cache {
    std::shared_ptr<const Listing> listing;
    Instant listed_at;
  };

  bool synced(const Context& ctx, const std::string& workspace_id, Operation& operation);
  void forget() { cache_.Lock()->listing.reset(); }

  std::optional<remote::Mutagen> mutagen_;
  std::optional<Error> unavailable_;
  Guarded<Cache> cache_;
};

}  // namespace orvane::hub
