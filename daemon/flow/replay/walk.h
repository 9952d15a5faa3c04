// One replay: the walk through a workflow's graphs. Made and dropped by Replay.
//   walk.cpp      graphs, control steps and budgets
//   attempts.cpp  agent, shell and call steps
//   nested.cpp    loops and parallel branches
#pragma once

#include "flow/replay.h"
#include "flow/replay/step_log.h"

namespace orvane::flow {

class Walk {
 public:
  Walk(const api::Workflow& workflow, std::span<const StepRecord> log, const Options& options);

  Plan Run(Scope scope) &&;

 private:
  enum class Status { kOk, kWait, kFail, kBreak };

  // The setting of one walk through one graph.
  struct Frame {
    Scope& vars;
    std::string prefix;  // of its steps' paths
    std::string worktree, parent_worktree;
    std::string session_scope;  // keeps the agent sessions of concurrent iterations apart
  };

  // The step that the walk has come to.
  struct Visit {
    const Frame& frame;
    std::string id, path;
    const api::Step& step;
  };

  // How far a loop has come, for its control record.
  struct Progress {
    Status status = Status::kOk;
    size_t count = 0;  // iterations begun; in a concurrent loop, finished
    std::string stop_reason;
  };

  Status walkGraph(const api::Graph& graph, const Frame& frame);
  Status walkStep(const Visit& at, std::string& next);
  Status breakStep(const Visit& at);
  std::string switchStep(const Visit& at);
  void setVariables(const Visit& at);

  Status agentStep(const Visit& at);
  Status takeAnswer(const Visit& at, StepLog::Attempts attempts);
  Status askAgent(const Visit& at, std::string prompt, int64_t not_before_ms = 0, std::string retry_cause = "");
  std::optional<int64_t> retryAt(const api::StepRetry& retry, StepLog::Attempts attempts) const;
  Status shellStep(const Visit& at);
  Status startShell(const Visit& at);
  Status callStep(const Visit& at);

  Status loopStep(const Visit& at);
  Progress loopInTurn(const Visit& at, const json::Array& items, size_t rounds);
  Progress loopConcurrently(const Visit& at, const json::Array& items);
  Status parallelStep(const Visit& at);
  Frame fork(const Visit& at, Scope& vars, std::string prefix, std::string_view branch) const;
  Status merge(const Visit& at, const std::string& path, Strings worktrees, std::string_view subject);
  Status failAfterSiblings(const std::string& prefix, size_t planned_before);

  static std::string sessionKey(const Visit& at);
  static size_t textBytes(const Action& action);
  bool planFull() const { return held_back_ && !plan_.dispatch.empty(); }
  Status dispatch(const Visit& at, Action action);
  void control(const Visit& at, std::string kind, std::string note, std::string next = "");
  Status fail(std::string reason);
  Status failFatally(std::string reason);
  Status failAttempt(std::string_view subject, const StepRecord& record, std::string_view fallback);

  const api::Workflow& workflow_;
  const Options& options_;
  const StepLog log_;

  uint32_t agent_attempts_ = 0;
  double cost_usd_ = 0;
  uint64_t tokens_ = 0;
  size_t visits_ = 0;
  size_t planned_bytes_ = 0;  // of the texts of plan_.dispatch

  std::map<std::string, std::string> sessions_;
  Plan plan_;
  std::string reason_;    // of the first failure
  bool fatal_ = false;    // a failure that neither allow_failure nor on_failure absorbs
  bool drained_ = false;  // something was held back because of Options::drain
  // An attempt was held back for want of room in the plan: every later one waits too, before its texts are made, since
  // nested concurrent loops would make thousands of them, each with all the variables of its shell, only to drop them.
  bool held_back_ = false;
};

}  // namespace orvane::flow
