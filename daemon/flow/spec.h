// An automation's spec: a YAML text whose tree is the message Workflow (docs/automations.md).
// Everything in flow/ is a pure function of its arguments: no I/O, no clock, any thread.
#pragma once

#include <array>
#include <string_view>

#include "api/api.h"
#include "korvel/v0/automation.pb.h"

namespace orvane::flow {

inline constexpr size_t kMaxSpecBytes = 131072;

// What a spec may ask for, and what it gets when it says nothing.
inline constexpr size_t kMaxNameRunes = 120;
inline constexpr uint32_t kMaxTimeoutMinutes = 720;
inline constexpr uint32_t kDefaultMaxAgentSteps = 30, kMaxAgentStepsCap = 2000;
inline constexpr uint32_t kDefaultQuotaWaitHours = 10, kMaxQuotaWaitHours = 48;
inline constexpr uint32_t kDefaultQuietSeconds = 120, kMaxQuietSeconds = 3600;
inline constexpr uint32_t kDefaultRetryAttempts = 3, kMaxRetryAttempts = 10;
inline constexpr uint32_t kDefaultRetryBackoffSeconds = 60, kMaxRetryBackoffSeconds = 3600;
inline constexpr uint32_t kMaxListItems = 500, kMaxIterations = 20, kMaxConcurrency = 32;

// A day's index is its bit in Schedule.weekdays.
inline constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Throws for a fault of form: syntax, an unknown key, a value of the wrong type. The other rules are Validate's.
api::Workflow Load(std::string_view text);

// Tools with no preset and no list count as none.
bool EmptyTools(const api::RoleTools& tools);

}  // namespace orvane::flow
