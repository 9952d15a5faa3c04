// Runs automations when new commits have landed on a branch and it has been still for a while: one run for the whole
// range. Called by one loop of the service.
#pragma once

#include "automations/runs/admission.h"
#include "automations/triggers/branch_heads.h"

namespace orvane::automations {

// A pattern that ends in "/**" stands for a folder and all in it; any other is a glob over the whole path.
bool AnyPathMatches(const Strings& patterns, const Strings& files);

class CommitTriggers {
 public:
  CommitTriggers(Core& core, Admission& admission) : core_(core), admission_(admission) {}

  // One pass over all commit triggers. While no branch moves it starts no process. Returns whether there was one.
  bool WatchCommits(const Context& ctx);

 private:
  struct Watched {
    const Record& record;
    const api::Trigger& trigger;
    const WatchKey& key;
    const Path& repository;
  };

  void watchBranch(const Watched& watched);
  void fire(const Watched& watched, const std::string& last, const std::string& head);
  std::optional<TextMap> commitEvent(const Watched& watched, const std::string& last, const std::string& head);

  Core& core_;
  Admission& admission_;
  BranchHeads heads_;
};

}  // namespace orvane::automations
