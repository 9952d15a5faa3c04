// What the local node does for the hub's team of employees.
#pragma once

#include "base/path.h"
#include "korvel/v0/session.rpc.h"

namespace orvane::node {

class EmployeeRpcs : public virtual rpc::SessionService {
 public:
  explicit EmployeeRpcs(Path data_dir) : data_dir_(std::move(data_dir)) {}

  // Whole lines only: one that is still being written is held back.
  api::ReadChatLogResponse ReadChatLog(const Context&, const api::ReadChatLogRequest&) override;

 private:
  const Path data_dir_;
};

}  // namespace orvane::node
