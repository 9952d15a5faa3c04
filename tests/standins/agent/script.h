// The stand-in agent's script; standins/agent.h describes it.
#pragma once

#include "base/text.h"

namespace orvane::standin {

struct Step {
  std::string verb, text;
};
using Steps = std::vector<Step>;

Steps StepsAtStart(std::string_view script);
Steps StepsFor(std::string_view script, std::string_view prompt);

}  // namespace orvane::standin
