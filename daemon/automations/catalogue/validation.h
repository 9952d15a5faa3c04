// What an automation must be like to be stored, whoever writes it. Pure functions; a refusal is InvalidArgument.
#pragma once

#include "automations/catalogue/specs.h"
#include "flow/validate.h"

namespace orvane::automations {

inline constexpr std::array<std::string_view, 5> kAgents = {"claude", "codex", "grok", "agy", "opencode"};

// Whether that agent can run automations.
bool KnownAgent(const std::string& agent);

flow::ValidationErrors ProblemsOf(const api::Workflow& workflow);

// The summary of a spec that loads and has no problem.
flow::Simple CheckedSummary(const Spec& spec);

// A scenario needs only a name.
void ValidateFields(const api::Automation& automation, bool multi_step);

struct BuiltSpec {
  std::string text;
  std::optional<Error> field_error;
};

// The spec that a form stands for: the one it carries, or else the stored one with the form's fields written into it.
// The form's fields are brought into line with it. `stored` may be null.
BuiltSpec BuildSpec(api::Automation& form, const api::Automation* stored);

}  // namespace orvane::automations
