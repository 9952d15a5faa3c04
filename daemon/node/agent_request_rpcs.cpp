/*
 * Answers a sync request through the exchange of the tools, giving it the data directory, the live
 * sessions and a test of whether the registry knows a space.
 */
#include "node/agent_request_rpcs.h"

#include "tools/exchange/automation_exchange.h"

namespace orvane::node {

api::SyncAgentRequestsResponse AgentRequestRpcs::SyncAgentRequests(const Context&,
                                                                   const api::SyncAgentRequestsRequest& request) {
  const auto knows_space = [&](const std::string& id) { return manager_.registry().Find(id).has_value(); };
  return tools::SyncAgentRequests(manager_.DataDir(), tools::LiveSessions(manager_.windows()), knows_space, request);
}

}  // namespace orvane::node
