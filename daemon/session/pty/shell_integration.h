// How a window learns its last command: zsh gets start-up files that announce each command in a private OSC sequence,
// and the window picks those out of its output.
#pragma once

#include <optional>

#include "base/env.h"

namespace orvane::session {

// The variables that make zsh read those files, which it writes. Empty for any other program.
Env ShellIntegrationEnv(const Path& data_dir, const Strings& argv);

// For one thread.
class CommandScanner {
 public:
  // Takes output cut anywhere. Returns the last command that it announces, as valid UTF-8.
  std::optional<std::string> Feed(std::string_view output);

 private:
  enum class State { kGround, kEscape, kBody, kTerminator };

  State state_ = State::kGround;
  std::string body_;
};

}  // namespace orvane::session
