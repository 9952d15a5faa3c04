// The agent programs on the local node's machine: which there are, their past conversations, and installing them.
#pragma once

#include "agents/history_index.h"
#include "korvel/v0/agent.rpc.h"
#include "node/agent_installs.h"

namespace orvane::node {

class AgentRpcs : public virtual rpc::AgentService {
 public:
  // Opens the history index. Its first pass comes later, so that the start stays fast.
  explicit AgentRpcs(const Path& data_dir);

  api::ListAgentsResponse ListAgents(const Context&, const api::ListAgentsRequest&) override;
  api::ListAgentSessionsResponse ListAgentSessions(const Context&, const api::ListAgentSessionsRequest&) override;
  api::SearchAgentSessionsResponse SearchAgentSessions(const Context&, const api::SearchAgentSessionsRequest&) override;
  api::StartAgentInstallResponse StartAgentInstall(const Context&, const api::StartAgentInstallRequest&) override;
  api::GetAgentInstallResponse GetAgentInstall(const Context&, const api::GetAgentInstallRequest&) override;

 private:
  struct History {
    Instant read_at;
    std::vector<agents::SessionInfo> sessions;
  };

  std::shared_ptr<const History> historyOf(const agents::Agent& agent);

  Guarded<std::map<std::string, std::shared_ptr<const History>>> histories_;
  AgentInstalls installs_;
  std::optional<agents::HistoryIndex> index_;
  std::optional<Error> index_error_;  // why there is none
  TaskGroup indexer_;
};

}  // namespace orvane::node
