// A twin is a terminal on this machine that belongs to a remote Space. It runs in that Space's mirror, a hidden local
// Space made on demand, and clients see it as a window of the remote one on the node "local". Thread-safe.
#pragma once

#include "hub/core.h"
#include "session/spaces/registry.h"

namespace orvane::hub {

// A mirror's id is its remote Space's, and this.
inline constexpr std::string_view kMirrorSuffix = ".mac";

class Twins {
 public:
  Twins(Core& core, session::Registry& local_spaces) : core_(core), local_spaces_(local_spaces) {}

  // A running twin of the same name is answered instead of a new one.
  api::CreateSessionResponse Create(const Context& ctx, api::CreateSessionRequest request);

  // Of a remote Space, as clients see them.
  Sessions List(const Context& ctx, const std::string& workspace_id);

 private:
  void ensureMirror(const Context& ctx, const std::string& workspace_id);

  Core& core_;
  session::Registry& local_spaces_;
  KeyedMutex creating_;  // by Space
};

// Shows a window of a mirror as its twin, and leaves any other as it is.
void TwinView(api::Session& window);

// These follow the remote Space. A missing mirror is fine, and any other failure is only logged.
void CloseMirror(const Context& ctx, Core& core, const std::string& workspace_id, bool kill);
void DeleteMirror(const Context& ctx, Core& core, const std::string& workspace_id);

}  // namespace orvane::hub
