/*
 * Turns enum values into the lower-case words and step lines that people and agents read, starting
 * from protobuf's generated names.
 */
#include "tools/files/words.h"

#include "base/text.h"

namespace orvane::tools {
namespace {

// Protobuf gives an empty name for a number it does not know, so such a value comes out as "9",
// say, while "RUN_STATE_FAILED" becomes "failed".
std::string word(const std::string& name, std::string_view prefix, int number) {
  return name.empty() ? std::to_string(number) : ToLower(TrimPrefix(name, prefix));
}

}  // namespace

std::string RunStateName(api::RunState state) { return word(api::RunState_Name(state), "RUN_STATE_", state); }

std::string TriggerName(api::RunTrigger trigger) {
  return word(api::RunTrigger_Name(trigger), "RUN_TRIGGER_", trigger);
}

std::string ChangeKindName(api::ChangeKind kind) { return word(api::ChangeKind_Name(kind), "CHANGE_KIND_", kind); }

std::string AckStateName(api::ProposalState state) { return AckState(api::ProposalState_Name(state)); }

// Takes the short word as well as the enum's full name, so a state that was already shortened
// passes through unchanged.
std::string AckState(std::string_view written) {
  if (IsOneOf(written, {"approved", "PROPOSAL_STATE_APPROVED"})) return "approved";
  if (IsOneOf(written, {"rejected", "PROPOSAL_STATE_REJECTED"})) return "rejected";
  return "pending";
}

std::string StepLine(const api::StepRun& step) {
  const std::string doer =
      FirstNonEmpty({step.agent(), word(api::StepKind_Name(step.kind()), "STEP_KIND_", step.kind())});
  std::string line = fmt::format("{} ({}): {}", step.path(), doer, RunStateName(step.state()));
  // A first attempt goes unmentioned.
  if (step.attempt() > 1) line += fmt::format(", attempt {}", step.attempt());
  if (!step.error().empty()) line += " — " + step.error();
  return line;
}

}  // namespace orvane::tools
