// What a run's files say of it, as a RunStatus. Internal to runs/.
#pragma once

#include "runs/run_dir.h"

namespace orvane::runs {

// Its state, result, error and usage. Without `exit`, a run that is not `running` has lost its supervisor.
api::RunStatus ReadStatus(const RunDir& dir, const RunMeta& meta, bool running, const std::optional<ExitRecord>& exit);

// Puts the notes before the result and cuts that to size. Work that could not be committed fails the run.
void ApplyFinal(const FinalInfo& info, api::RunStatus& status);

}  // namespace orvane::runs
