// The conditions of switches, breaks, assignments, loops and reducers. What cannot be evaluated is false.
#pragma once

#include "flow/spec.h"
#include "flow/variables.h"

namespace orvane::flow {

using ConditionGroups = google::protobuf::RepeatedPtrField<api::ConditionGroup>;

bool Eval(const api::Condition& condition, const Scope& scope);

// True for a group without conditions.
bool All(const api::ConditionGroup& group, const Scope& scope);

// False without groups.
bool Any(const ConditionGroups& groups, const Scope& scope);

}  // namespace orvane::flow
