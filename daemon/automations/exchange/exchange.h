// The hub's end of the exchange with the agents in a node's windows. One call to the node carries the hub's answers one
// way and the windows' requests the other. An answer is sent until a call that carried it has succeeded, and a request
// that comes again gets its old answer. These only log their failures.
//
// SyncRequest may be called for several nodes at once; the rest belongs to the one loop that drives the exchange.
#pragma once

#include "automations/exchange/window_reports.h"
#include "automations/exchange/window_requests.h"

namespace orvane::automations {

class Exchange {
 public:
  Exchange(Core& core, WindowRequests& requests, WindowReports& reports)
      : core_(core), requests_(requests), reports_(reports) {}

  api::SyncAgentRequestsRequest SyncRequest(const std::string& node_id, const NodeSpaces& spaces);
  void SyncDelivered(const std::string& node_id, const api::SyncAgentRequestsRequest& sent);
  void HandleSync(const Context& ctx, const std::string& node_id, const NodeSpaces& spaces,
                  const api::SyncAgentRequestsResponse& response);

 private:
  bool seen(const std::string& node_id, const std::string& request_id);
  void pruneAcks();

  Core& core_;
  WindowRequests& requests_;
  WindowReports& reports_;
  Time pruned_at_;

  // The answers to result requests, by node and request. Lost at a restart, they are simply asked for again.
  Guarded<std::map<std::string, std::map<std::string, api::RunOutcome>>> read_replies_;
};

}  // namespace orvane::automations
