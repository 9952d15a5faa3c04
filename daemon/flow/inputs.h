// What enters a run from outside: its inputs, and the output of other runs.
#pragma once

#include "flow/spec.h"
#include "flow/variables.h"

namespace orvane::flow {

// The variable that holds the event of a commit or after trigger. It may always be given, and is never declared.
inline constexpr char kEventVariable[] = "event";

// Exactly the declared inputs, with their defaults filled in. Throws for an unknown, missing or ill-typed one.
Variables Inputs(const api::Workflow& workflow, const Variables& given);

// Whether it fires without a user.
bool Unattended(const api::Trigger& trigger);

// A run's output, wrapped so that an agent takes it as data and so that it cannot end its own wrapping.
std::string Untrusted(std::string_view run_id, std::string_view text);

}  // namespace orvane::flow
