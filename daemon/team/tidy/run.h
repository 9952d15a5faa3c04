// One tidy-up of one employee's memory, from the question to the journal. It holds no lock while the agent works, so it
// gives up when MEMORY.md has changed by then. For one thread.
#pragma once

#include "team/memory/tracker.h"
#include "team/tidy/agent.h"
#include "team/tidy/proposal.h"

namespace orvane::team {

class TidyRun {
 public:
  // `slot` is that of a scheduled run. Reads the employee's state, and throws when it cannot.
  TidyRun(Office& office, Roster& roster, MemoryTracker& memory, const std::string& employee_id,
          std::optional<Time> slot);

  // A skip, a failure or a rejection is an entry too. Throws, and journals nothing, when the memory cannot be written.
  api::MemoryJournalEntry Run(const Context& ctx, Duration timeout);

 private:
  TidyOutcome decide(const Context& ctx, Duration timeout);
  void noteUsage(const agents::ReplyOnlyResult& reply);
  TidyOutcome applyProposal(const Context& ctx, const TidyProposal& proposal);
  void noteChanges(const TidyProposal& proposal, const Pruned& result);
  void record(const TidyOutcome& outcome);

  Office& office_;
  Roster& roster_;
  MemoryTracker& memory_;
  const std::optional<Time> slot_;
  const Time started_;
  const Employee employee_;
  const Folder folder_;
  std::string old_memory_;
  int64_t latest_offset_ = 0;   // how far the conversation went when it was read
  MemoryJournalRecord record_;  // filled in as the run goes
};

}  // namespace orvane::team
