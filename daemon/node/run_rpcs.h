// The local node's automation runs. The hub starts, polls and stops them; nothing calls back.
#pragma once

#include "korvel/v0/automation.rpc.h"
#include "runs/runner.h"
#include "session/manager.h"

namespace orvane::node {

class RunRpcs : public virtual rpc::RunService {
 public:
  // With `full_always`, a run has full access whatever it asks for: the machine itself is its confinement.
  RunRpcs(session::Manager& manager, bool full_always);

  api::StartRunResponse StartRun(const Context&, const api::StartRunRequest&) override;
  api::GetRunStatusResponse GetRunStatus(const Context&, const api::GetRunStatusRequest&) override;
  api::StopRunResponse StopRun(const Context&, const api::StopRunRequest&) override;
  api::CleanupRunResponse CleanupRun(const Context&, const api::CleanupRunRequest&) override;

 private:
  runs::Runner runner_;
};

}  // namespace orvane::node
