// The flat form of the commonest automation: one agent with one prompt, on at most one schedule.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "flow/spec.h"

namespace orvane::flow {

inline constexpr Sentinel ErrNotRunnable{
    "multi-step scenarios arrive with the workflow engine: for now a scenario is one agent step with at most one "
    "schedule trigger"};

struct Simple {
  std::string name, description, agent, prompt;
  std::optional<api::Schedule> schedule;  // of the kind MANUAL when there is no schedule trigger
  api::AutomationMode mode = api::AUTOMATION_MODE_UNSPECIFIED;
  std::string model, effort;
  std::optional<api::RoleTools> tools;
  uint32_t timeout_minutes = 0;
};

// Whether it has the one-step shape, and so runs as a single agent rather than as a workflow.
bool Runnable(const api::Workflow& workflow);

// The flat form of a one-step workflow; nothing for any other.
std::optional<Simple> Legacy(const api::Workflow& workflow);

// The flat view of any workflow, for lists.
Simple Summary(const api::Workflow& workflow);

// A new spec text.
std::string FromLegacy(const Simple& simple);

// `spec` with the fields that differ from `wanted` changed in place; comments, key order and quoting survive. Throws
// what Load throws, ErrNotRunnable, or "spec: ..." when the text is written so that it cannot be edited.
std::string Patch(std::string_view spec, const Simple& wanted);

}  // namespace orvane::flow
