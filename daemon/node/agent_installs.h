// Installing an agent program by its vendor's script, as a background job that clients poll. Jobs live only in memory.
// Thread-safe; owned by the local node. Errors carry their API code.
#pragma once

#include <map>

#include "api/api.h"
#include "base/process.h"
#include "base/tasks.h"
#include "korvel/v0/agent.pb.h"

namespace orvane::node {

class AgentInstalls {
 public:
  explicit AgentInstalls(Clock& clock = Clock::Real()) : clock_(clock) {}

  // A new job, or the one that is installing that program already.
  api::AgentInstall Start(const std::string& bin);

  api::AgentInstall Get(const std::string& id, size_t log_tail_bytes);

 private:
  struct Job {
    api::AgentInstall status;  // without its log
    std::string log;
  };
  using Jobs = std::map<std::string, Job>;

  Locked<Jobs> prunedJobs();
  void watch(const Context& ctx, const std::string& id, const std::string& bin, Process& installer);
  void collectOutput(const Context& ctx, const std::string& id, Reader& output);
  void finish(const std::string& id, const std::string& bin, const std::optional<ExitStatus>& exit);

  Clock& clock_;
  Guarded<Jobs> jobs_;
  TaskGroup tasks_;
};

}  // namespace orvane::node
