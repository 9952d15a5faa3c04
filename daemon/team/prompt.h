// What an employee's agent is told about itself: at the start of a segment, and when that changes. Pure functions.
#pragma once

#include "team/store/store.h"

namespace orvane::team {

// Of the name, the role and the job description.
std::string PromptHash(const Employee& employee);

// Whether the segment's agent was last given other instructions than the employee has now.
bool InstructionsPending(const Employee& employee, const Segment& segment);

struct MemoryPrompt {
  std::string index;  // a snapshot's text
  Path folder;        // the employee's folder, as the agent will see it
};

std::string BuildPrompt(const Employee& employee, const MemoryPrompt& memory, std::string_view recent_context);
std::string BuildLiveInstructionsUpdate(const Employee& employee);

}  // namespace orvane::team
