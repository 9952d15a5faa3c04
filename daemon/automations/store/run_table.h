// Runs of both kinds. Part of the Store.
//
// Every move of a run's state is a compare-and-set, which says whether it took place: of two tasks that race, only one
// goes on to announce the run and to do what follows from the move.
#pragma once

#include "automations/model.h"
#include "base/sqlite.h"
#include "base/sync.h"

namespace orvane::automations {

enum class RunKind { kSingle = 0, kWorkflow = 1 };

// What the hub knows of a run beyond its message.
struct RunMarks {
  RunKind kind = RunKind::kSingle;
  bool dispatched = false;        // the hub has begun to hand it to its node
  bool start_unanswered = false;  // and its node has not answered for the start, nor for the run since
  int64_t created_at_ms = 0, not_before_ms = 0;
};

class RunTable {
 public:
  using Runs = std::vector<api::Run>;

  explicit RunTable(sqlite::Database& db) : db_(db) {}

  // Notified of each run stored and each move of a run's state, within its transaction: a watcher that reads the
  // table then waits for the commit, as the store has one connection.
  Watchers& moved() { return moved_; }

  void InsertRun(const api::Run& run, int64_t created_at_ms, int64_t not_before_ms = 0);
  void InsertWorkflowRun(const WorkflowRun& workflow, int64_t created_at_ms);

  // Moves the automation's fire mark to the run's due time; false when someone has moved it since it was read. Call it
  // in one transaction with the run's insert, and one due time gives at most one run.
  bool ConsumeFire(const api::Run& run, int64_t previous_fire_ms);

  std::optional<api::Run> Get(const std::string& id);
  std::optional<WorkflowRun> GetWorkflowRun(const std::string& id);  // nothing for a single run
  std::optional<RunMarks> Marks(const std::string& id);
  bool IsWorkflowRun(const std::string& id);
  bool RunGoing(const std::string& id);

  // Stores the run's state and results, if the stored one is in state `from`.
  bool UpdateRun(const api::Run& run, api::RunState from);
  // Once the node has removed its folder: the run and its steps name no log, and keep their tails.
  void ForgetLogPaths(const std::string& id);

  // Ends a run that is in one of the states `from`, touching nothing else. Returns it as it then is.
  std::optional<api::Run> End(const std::string& id, api::RunState state, std::string_view reason, int64_t now_ms,
                              std::initializer_list<api::RunState> from);

  void MarkDispatched(const std::string& id, const std::string& node_id);
  void UnmarkDispatched(const std::string& id);  // only while it is running
  void PinNode(const std::string& id, const std::string& node_id);
  void SetDraining(const std::string& id);
  void SetLogTail(const std::string& id, const std::string& tail);
  std::string LogTail(const std::string& id);

  // Oldest first.
  Runs RunsIn(RunKind kind, api::RunState state);
  Runs ActiveOf(const std::string& automation_id);  // queued or running
  Runs ActiveIn(const std::string& workspace_id);
  Runs TopLevelOf(const std::string& automation_id);

  // Newest first. An empty id does not narrow the list.
  Runs ListRuns(const std::string& workspace_id, const std::string& automation_id, uint32_t limit);
  Runs RecentTopLevel(const std::string& workspace_id, uint32_t limit);

  // The states of the latest finished runs that are neither called nor tests, oldest first.
  std::vector<api::RunState> RecentStates(const std::string& automation_id, uint32_t limit);

  // The inbox holds the finished runs that are neither called, nor tests, nor retried. An empty Space id means all.
  Runs InboxRuns(const std::string& workspace_id, bool unread_only, uint32_t limit);
  uint32_t InboxUnread(const std::string& workspace_id);
  void MarkInboxRead(const std::string& workspace_id, int64_t now_ms);
  void MarkRead(const Strings& ids, int64_t at_ms);  // keeps an earlier time; 0 marks them unread

  bool Active(const std::string& automation_id);
  int CountRunning();
  bool AnyInFlight();  // queued or running
  int CountRunning(RunKind kind);
  int RunningOn(const std::string& node_id);
  // The nodes of the running runs of that kind whose start a remote node has not answered for, one a run.
  Strings UnconfirmedStarts(RunKind kind);
  // The node has answered for the run's start, or for the run: it is known to be there.
  void MarkStartAnswered(const std::string& id);
  bool BranchTaken(const std::string& branch);
  bool Retried(const std::string& id);
  bool HasRunAfter(const std::string& automation_id, const std::string& finished_run_id);

 private:
  Runs queryRuns(std::string_view clause, const auto&... arguments);
  int count(std::string_view condition, const auto&... arguments);

  sqlite::Database& db_;
  Watchers moved_;
};

}  // namespace orvane::automations
