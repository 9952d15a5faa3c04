// The words that stand for the API's enums in answer files and in what agents read.
#pragma once

#include <string>
#include <string_view>

#include "api/api.h"
#include "korvel/v0/automation.pb.h"

namespace orvane::tools {

// The enum's name without its prefix, in lower case; a number that has no name, in digits.
std::string RunStateName(api::RunState state);
std::string TriggerName(api::RunTrigger trigger);
std::string ChangeKindName(api::ChangeKind kind);

// Both give "approved", "rejected" or, for anything else, "pending".
std::string AckStateName(api::ProposalState state);
std::string AckState(std::string_view written);

// "build (shell): failed, attempt 2 — exit status 1"
std::string StepLine(const api::StepRun& step);

}  // namespace orvane::tools
