// Hands a workflow's variables to a step: each as a file, and in the environment too as far as a budget allows.
#pragma once

#include "base/env.h"
#include "runs/run_dir.h"

namespace orvane::runs {

struct StepVariables {
  Env env;
  Strings notes;  // one for each variable that is only in its file
};

// Writes the files of `spec.env`. Throws when that fails, or when the command names a variable that holds a NUL.
StepVariables WriteStepVariables(const RunDir& dir, const api::RunSpec& spec);

}  // namespace orvane::runs
