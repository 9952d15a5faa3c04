// The hub's AgentService: each request goes to the node of its Space.
#pragma once

#include "hub/core.h"

namespace orvane::hub {

// Passes each agent call on unchanged through Core::ToSpace, naming the Node method to run by a
// member pointer, and returns that method's response. No node is remembered here between calls,
// and errors are not caught, so they reach the caller as ToSpace throws them.
class AgentFront : public rpc::AgentService {
 public:
  explicit AgentFront(Core& core) : core_(core) {}

  api::ListAgentsResponse ListAgents(const Context& ctx, const api::ListAgentsRequest& request) override {
    // The pointer must name the method that matches this request; the other overrides follow the
    // same pattern.
    return core_.ToSpace(&Node::ListAgents, ctx, request);
  }
  api::ListAgentSessionsResponse ListAgentSessions(const Context& ctx,
                                                   const api::ListAgentSessionsRequest& request) override {
    return core_.ToSpace(&Node::ListAgentSessions, ctx, request);
  }
  api::SearchAgentSessionsResponse SearchAgentSessions(const Context& ctx,
                                                       const api::SearchAgentSessionsRequest& request) override {
    return core_.ToSpace(&Node::SearchAgentSessions, ctx, request);
  }
  api::StartAgentInstallResponse StartAgentInstall(const Context& ctx,
                                                   const api::StartAgentInstallRequest& request) override {
    return core_.ToSpace(&Node::StartAgentInstall, ctx, request);
  }
  api::GetAgentInstallResponse GetAgentInstall(const Context& ctx,
                                               const api::GetAgentInstallRequest& request) override {
    return core_.ToSpace(&Node::GetAgentInstall, ctx, request);
  }

 private:
  // Borrowed, so the core must outlive this service.
  Core& core_;
};

}  // namespace orvane::hub
