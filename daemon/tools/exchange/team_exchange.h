// The node's half of the relay of team requests: an employee's own history, and the management of teammates. Nothing
// here fails; a bad item is logged or passed over. One call at a time.
#pragma once

#include "api/api.h"
#include "korvel/v0/session.pb.h"
#include "tools/exchange/live_window.h"

namespace orvane::tools {

// Writes the answers of both families for the windows that still wait. Call it before collecting.
void ApplyTeamResponses(const Path& data_dir, const api::SyncTeamRequestsRequest& request);

// A request is offered by every collection until it is answered or its window gives up.
api::SyncTeamRequestsResponse CollectTeamRequests(const Path& data_dir, const LiveWindows& windows);

}  // namespace orvane::tools
