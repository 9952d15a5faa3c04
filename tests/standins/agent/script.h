// The stand-in agent's script; standins/agent.h describes it.
#pragma once

#include "base/text.h"

namespace orvane::standin {

struct Step {
  std::string verb, text;
};
using Steps = std::vector<Step>;

// Begins the name of a rule that an ACP chat plays on that request, before it answers: "on request session/new".
inline constexpr std::string_view kRequestRule = "request ";

// The steps of the rule for that event, such as "start".
Steps StepsOn(std::string_view script, std::string_view event);
Steps StepsFor(std::string_view script, std::string_view prompt);

}  // namespace orvane::standin
