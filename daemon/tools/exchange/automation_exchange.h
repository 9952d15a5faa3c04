// The node's half of the relay of automation requests: it writes the hub's answers beside the windows' requests and
// collects what is still unanswered. Nothing here fails; a bad item is logged or passed over. One call at a time.
#pragma once

#include "api/api.h"
#include "korvel/v0/automation.pb.h"
#include "tools/exchange/live_window.h"

namespace orvane::tools {

// Answers go first, so that what an exchange answers it does not offer again. `knows_space` picks the snapshots to
// keep.
api::SyncAgentRequestsResponse SyncAgentRequests(const Path& data_dir, const LiveWindows& windows,
                                                 const std::function<bool(const std::string&)>& knows_space,
                                                 const api::SyncAgentRequestsRequest& request);

}  // namespace orvane::tools
