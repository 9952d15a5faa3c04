// From a RunSpec to a running supervisor. Internal to runs/.
#pragma once

#include "runs/runner.h"

namespace orvane::runs {

// The agent or shell command with its whole environment; writes the files that those name. Throws the reason why the
// run cannot start.
session::HeadlessProc ProcessFor(const api::RunSpec& spec, const RunDir& dir, const RunMeta& meta,
                                 const RunnerOptions& options);

// Starts `executable` as the supervisor of `process`, in a session of its own.
void SpawnSupervisor(const Path& executable, const RunDir& dir, const Path& cwd, const session::HeadlessProc& process);

}  // namespace orvane::runs
