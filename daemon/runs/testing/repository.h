// A real git repository, and the specs that tests start in it.
#pragma once

#include "base/path.h"
#include "flow/spec.h"

namespace orvane::runs {

class Repository {
 public:
  // On the branch main, with an author and one commit that holds the file README.
  explicit Repository(Path path);

  const Path& path() const { return path_; }

  // Runs a shell command in it and returns the trimmed output. Throws when it fails.
  std::string Sh(const std::string& command) const;

 private:
  const Path path_;
};

// A step of the workflow run "wf", with the id "wf.<number>". With a branch, it changes code: "<branch>--<name>" works
// in the step worktree of that name.
api::RunSpec ShellStep(int number, const std::string& command, const std::string& branch = "");
api::RunSpec MergeStep(int number, const std::string& into, const std::vector<std::string>& branches);

// A single run of `claude`.
api::RunSpec AgentRun(const std::string& id, const std::string& branch = "");

}  // namespace orvane::runs
