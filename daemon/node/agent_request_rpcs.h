// The local node's end of the relay between the tools inside its windows and the hub.
#pragma once

#include "korvel/v0/automation.rpc.h"
#include "session/manager.h"

namespace orvane::node {

class AgentRequestRpcs : public virtual rpc::RunService {
 public:
  explicit AgentRequestRpcs(session::Manager& manager) : manager_(manager) {}

  api::SyncAgentRequestsResponse SyncAgentRequests(const Context&, const api::SyncAgentRequestsRequest&) override;

 private:
  session::Manager& manager_;
};

}  // namespace orvane::node
