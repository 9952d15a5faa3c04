// Two-way sync of a folder here with one on a server, through the `mutagen` program: one session for each Space, with
// mutagen's state kept under our data directory. An immutable value; every operation runs a child of its own.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/path.h"
#include "remote/sync/listing.h"

namespace orvane::remote {

inline constexpr Sentinel ErrSyncUnavailable{"sync unavailable"};

struct SyncSpec {
  std::string workspace_id;
  std::string local_dir;
  std::string remote;  // "<ssh target>:<folder>"
  Strings ignore;      // on top of DefaultIgnore
};

class Mutagen {
 public:
  // Finds the program, or throws ErrSyncUnavailable. It is to use the `ssh` in `ssh_dir`, unless that is empty.
  Mutagen(const Path& data_dir, Path ssh_dir);

  void Create(const Context& ctx, const SyncSpec& spec) const { run(ctx, CreateArgs(spec)); }
  void Terminate(const Context& ctx, const std::string& workspace_id) const;

  SyncSessions List(const Context& ctx) const { return list(ctx, kSyncLabel); }
  // Nothing when the Space has no session.
  std::optional<SyncProgress> Progress(const Context& ctx, const std::string& workspace_id) const;

  static Strings CreateArgs(const SyncSpec& spec);

 private:
  SyncSessions list(const Context& ctx, const std::string& selector) const;
  std::string run(const Context& ctx, const Strings& arguments) const;

  Path program_, state_dir_, ssh_dir_;
};

}  // namespace orvane::remote
