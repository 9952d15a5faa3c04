/*
 * Builds a small git repository through shell commands, and run specs for tests to start in it.
 * The three spec builders are layered: a merge step starts as a shell step, which starts as an
 * agent run, and each layer overwrites the fields that differ.
 */
#include "runs/testing/repository.h"

#include "base/process.h"
#include "base/testing/testing.h"

namespace orvane::runs {

Repository::Repository(Path path) : path_(std::move(path)) {
  MakeDirs(path_);
  // The branch name and the author are set here, so the commit does not depend on the machine's
  // git configuration.
  Sh("git init -q -b main && git config user.name Tester && git config user.email tester@example.com && "
     "echo hello > README && git add . && git commit -qm first");
}

std::string Repository::Sh(const std::string& command) const {
  const RunResult result = RunCommand(Patiently(), {{"sh", "-c", command}, path_, BareEnv(DirName(path_))});
  if (!result.ok()) throw Error("{}: {}", command, result.err);
  return Trimmed(result.out);
}

api::RunSpec AgentRun(const std::string& id, const std::string& branch) {
  api::RunSpec spec;
  spec.set_run_id(id);
  spec.set_workspace_id("default");
  spec.set_agent("claude");
  spec.set_prompt("do it");
  spec.set_branch(branch);
  // The branch alone decides the mode: an empty one makes the run read-only.
  spec.set_mode(branch.empty() ? api::AUTOMATION_MODE_READ_ONLY : api::AUTOMATION_MODE_CHANGES_CODE);
  return spec;
}

api::RunSpec ShellStep(int number, const std::string& command, const std::string& branch) {
  api::RunSpec spec = AgentRun(fmt::format("wf.{}", number), branch);
  spec.set_root_run_id("wf");
  spec.set_kind(api::STEP_KIND_SHELL);
  spec.set_command(command);
  // For example, "feat--left" gives the worktree name "left".
  spec.set_worktree(std::string(Cut(branch, "--").after));
  return spec;
}

api::RunSpec MergeStep(int number, const std::string& into, const Strings& branches) {
  api::RunSpec spec = ShellStep(number, "", into);
  spec.set_kind(api::STEP_KIND_MERGE);
  spec.mutable_merge_branches()->Assign(branches.begin(), branches.end());
  return spec;
}

}  // namespace orvane::runs
