// One executable plays every part: the daemon, its supervisors and the tools inside windows. The name that it was
// started under and its first argument say which.
#pragma once

#include "base/flags.h"
#include "base/path.h"

namespace orvane::main {

// Returns the exit status.
int Dispatch(const Strings& argv);

// The --data-dir flag that most commands have.
class DataDirFlag {
 public:
  explicit DataDirFlag(FlagSet& flags);

  // Absolute; the default one when the flag is empty.
  Path value() const;

 private:
  std::string text_;
};

}  // namespace orvane::main
