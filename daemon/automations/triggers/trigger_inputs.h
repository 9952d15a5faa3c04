// How what fired a commit or after trigger reaches the run's declared inputs.
#pragma once

#include "automations/model.h"
#include "base/json.h"
#include "flow/inputs.h"

namespace orvane::automations {

// The trigger's inputs are templates over one variable, the event.
inline TextMap RenderTriggerInputs(const api::Trigger& trigger, const TextMap& event) {
  const flow::Variables variables = {{flow::kEventVariable, json::Encode(event)}};
  TextMap inputs;
  for (const auto& [name, text] : trigger.inputs()) inputs[name] = flow::Render(text, variables);
  return inputs;
}

}  // namespace orvane::automations
