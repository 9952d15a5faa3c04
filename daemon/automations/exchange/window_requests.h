// Acts on a window's proposal or request for a run. The answer is stored in one transaction with what it reports, so
// even a crash cannot have a request acted on twice. Called by the exchange, for requests that it has not seen before.
#pragma once

#include "automations/changes/agent_changes.h"

namespace orvane::automations {

class WindowRequests {
 public:
  WindowRequests(Core& core, AgentChanges& changes, Admission& admission, Launcher& launcher)
      : core_(core), changes_(changes), admission_(admission), launcher_(launcher) {}

  // `space` is the one that the window's requests act on. Unless it is the one that a mirror on the node stands for
  // (`mirrored`), the node must serve it.
  void AgentProposal(const Context& ctx, const std::string& node_id, const std::string& space,
                     const api::AgentProposal& proposal);
  void AgentRun(const Context& ctx, const std::string& node_id, const std::string& space, bool mirrored,
                const api::AgentRunRequest& request);

 private:
  // What a run request was doing when the store failed it.
  enum class Stage { kReading, kCounting, kAdmitting };

  Record runnable(const std::string& space, const api::AgentRunRequest& request, Stage& stage);
  void reject(Answer answer, const std::string& message);

  Core& core_;
  AgentChanges& changes_;
  Admission& admission_;
  Launcher& launcher_;
};

}  // namespace orvane::automations
