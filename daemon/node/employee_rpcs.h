// What the local node does for the hub's team of employees.
#pragma once

#include "base/path.h"
#include "korvel/v0/session.rpc.h"
#include "node/employee_files.h"
#include "session/manager.h"

namespace orvane::node {

class EmployeeRpcs : public virtual rpc::SessionService {
 public:
  EmployeeRpcs(session::Manager& manager, EmployeeFiles& files)
      : manager_(manager), files_(files), data_dir_(manager.DataDir()) {}

  // Whole lines only: one that is still being written is held back.
  api::ReadChatLogResponse ReadChatLog(const Context&, const api::ReadChatLogRequest&) override;
  api::SyncEmployeeMemoryResponse SyncEmployeeMemory(const Context&, const api::SyncEmployeeMemoryRequest&) override;

  // Delivers the answers to the last call's requests, then offers the new ones of the tools in this node's windows. It
  // waits a few seconds at most for one to come.
  api::SyncTeamRequestsResponse SyncTeamRequests(const Context&, const api::SyncTeamRequestsRequest&) override;

 private:
  session::Manager& manager_;
  EmployeeFiles& files_;
  const Path data_dir_;
};

}  // namespace orvane::node
