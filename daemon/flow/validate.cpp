/*
 * Judges a loaded workflow against the rules that its form alone cannot show. Validate hands one
 * Problems list to a series of checks, each of which appends and lets the next one run, so a
 * caller sees all the faults together. Parsers and caller's checks that refuse by throwing are run
 * through AddThrown or Try, which turn the error into an entry. Rules about steps are left to
 * CheckGraph. Describe turns the finished list into text.
 */
#include "flow/validate.h"

#include <set>

#include "base/regex.h"
#include "base/text.h"
#include "flow/checker.h"
#include "flow/cron.h"
#include "flow/graph.h"
#include "flow/inputs.h"
#include "rpc/message.h"

namespace orvane::flow {
namespace {

// The first character cannot be '-' or '/'. A name like a..b fits the pattern, so the double dot,
// a final slash and a final .lock are refused separately. An empty name fails too, so callers must
// skip an unset branch first.
bool validBranch(std::string_view name) {
  static const Regex shape(R"(^[A-Za-z0-9._][A-Za-z0-9._/-]*$)");
  return shape.Matches(name) && !Contains(name, "..") && !name.ends_with('/') && !name.ends_with(".lock");
}

// Every escape has its character, and every class is closed and made of characters and ranges.
bool validGlob(std::string_view pattern) {
  // In '[^a-c\]]?' the class holds the range a-c and an escaped bracket, so it passes. '[]a]'
  // fails because a class needs an item before its closing bracket, 'a\' because its escape has no
  // character, and an empty pattern because at least one element is needed.
  static const Regex shape(R"((?s)^(?:[^\\\[]|\\.|\[\^?(?:(?:[^\\\]-]|\\.)(?:-(?:[^\\\]-]|\\.))?)+\])+$)");
  return shape.Matches(pattern);
}

void checkName(const api::Workflow& workflow, Problems& problems) {
  // Counted in characters, not bytes, and without the blanks around the name, so a name of spaces
  // counts as missing.
  const size_t length = RuneCount(Trim(workflow.name()));
  if (length == 0) problems.Add("", "name", "name is required");
  if (length > kMaxNameRunes) problems.Add("", "name", "name is longer than {} characters", kMaxNameRunes);
}

void checkInputs(const api::Workflow& workflow, Problems& problems) {
  std::set<std::string> declared;
  for (int i = 0; i < workflow.inputs_size(); ++i) {
    const std::string path = fmt::format("inputs[{}]", i);
    const std::string &name = workflow.inputs(i).name(), &type = workflow.inputs(i).type();
    // A name gets at most one problem. A malformed name does not enter the set, so two inputs
    // called 1a are both reported as malformed and neither as a duplicate.
    if (!IsPlainIdentifier(name)) {
      problems.Add(path, "name", "input name {} must be a plain identifier", Quote(name));
    } else if (!declared.insert(name).second) {
      problems.Add(path, "name", "input {} is declared twice", Quote(name));
    } else if (IsOneOf(name, {kEventVariable, "sys"})) {
      problems.Add(path, "name", "input name {} is reserved", Quote(name));
    }
    // An empty type is accepted: the field may be left out.
    if (!IsOneOf(type, {"", "string", "number", "boolean", "json"})) {
      problems.Add(path, "type", "type {}: want string, number, boolean or json", Quote(type));
    }
  }
}

void checkRoles(const api::Workflow& workflow, const Checks& checks, Problems& problems) {
  // Any other mode, the unset one included, holds roles to the read-only rules.
  const bool read_only = workflow.mode() != api::AUTOMATION_MODE_CHANGES_CODE;
  // The iteration order of a protobuf map is unspecified. Sorting keeps the list of problems the
  // same from run to run.
  for (const auto& entry : Sorted(workflow.roles())) {
    const std::string &name = entry.first, &agent = entry.second.agent();
    if (!IsPlainIdentifier(name)) {
      problems.Add("roles", name, "role name {} must be a plain identifier", Quote(name));
    } else if (agent.empty()) {
      problems.Add("roles." + name, "agent", "agent is required");
    } else if (checks.agent_ok && !checks.agent_ok(agent)) {
      // role_ok comes last in the chain, so it sees roles that have an agent which agent_ok, if
      // given, has accepted.
      problems.Add("roles." + name, "agent", "agent {} cannot run automations", Quote(agent));
    } else if (checks.role_ok) {
      problems.AddThrown("roles." + name, "", [&] { checks.role_ok(read_only, entry.second); });
    }
  }
}

// A value equal to its limit passes, and so does 0, which is what an unset field reads as.
void checkLimits(const api::WorkflowLimits& limits, Problems& problems) {
  if (limits.max_agent_steps() > kMaxAgentStepsCap) {
    problems.Add("limits", "max_agent_steps", "{} agent steps is above the limit {}", limits.max_agent_steps(),
                 kMaxAgentStepsCap);
  }
  if (limits.quota_wait_hours() > kMaxQuotaWaitHours) {
    problems.Add("limits", "quota_wait_hours", "quota wait {} h is longer than {}", limits.quota_wait_hours(),
                 kMaxQuotaWaitHours);
  }
  problems.CheckTimeout("limits", limits.timeout_minutes());
}

// The expression and the zone are tried separately, so one trigger can report both. The parsed
// results are dropped; just the errors matter here.
void checkCron(const std::string& path, const api::CronTrigger& cron, Problems& problems) {
  problems.AddThrown(path, "cron", [&] { ParseCron(cron.expr()); });
  if (const auto error = Try([&] { TriggerZone(cron.tz()); })) {
    problems.Add(path, "cron.tz", "time zone {}: {}", Quote(cron.tz()), *error);
  }
}

void checkCommit(const std::string& path, const api::CommitTrigger& commit, Problems& problems) {
  if (commit.quiet_seconds() > kMaxQuietSeconds) {
    problems.Add(path, "commit.quiet_seconds", "quiet time {} s is longer than {}", commit.quiet_seconds(),
                 kMaxQuietSeconds);
  }
  if (!commit.branch().empty() && !validBranch(commit.branch())) {
    problems.Add(path, "commit.branch", "branch {} is not a valid branch name", Quote(commit.branch()));
  }
  for (const std::string& pattern : commit.paths()) {
    if (!validGlob(pattern)) problems.Add(path, "commit.paths", "path pattern {} is not a valid glob", Quote(pattern));
  }
}

void checkAfter(const std::string& path, const api::AfterTrigger& after, std::string_view own_name,
                Problems& problems) {
  if (IsBlank(after.automation())) {
    problems.Add(path, "after.automation", "name the automation to follow");
  } else if (Trim(after.automation()) == Trim(own_name)) {
    problems.Add(path, "after.automation", "an automation cannot follow itself");
  }
  for (const int state : after.states()) {
    // This relies on the finished states being neighbours in the enum. A finished state numbered
    // outside this range would be refused.
    if (state >= api::RUN_STATE_SUCCEEDED && state <= api::RUN_STATE_CANCELLED) continue;
    // RunState_Name gives an empty string for a number that the enum does not know, and then the
    // number itself is shown.
    problems.Add(path, "after.states", "state {} is not a finished state",
                 FirstNonEmpty({api::RunState_Name(state), std::to_string(state)}));
  }
}

void checkTriggers(const api::Workflow& workflow, const Checks& checks, Problems& problems) {
  for (int i = 0; i < workflow.triggers_size(); ++i) {
    const std::string path = fmt::format("triggers[{}]", i);
    const api::Trigger& trigger = workflow.triggers(i);
    if (Unattended(trigger)) {
      // Resolving the inputs here finds a required one that the trigger does not supply before any
      // run starts. The resolved values are not kept.
      problems.AddThrown(path, "inputs", [&] { Inputs(workflow, {trigger.inputs().begin(), trigger.inputs().end()}); });
    } else if (!trigger.has_mcp()) {
      problems.Add(path, "", "trigger needs schedule, cron, commit, after or mcp");
    }
    if (trigger.has_schedule() && checks.schedule) {
      problems.AddThrown(path, "schedule", [&] { checks.schedule(trigger.schedule()); });
    }
    if (trigger.has_cron()) checkCron(path, trigger.cron(), problems);
    if (trigger.has_commit()) checkCommit(path, trigger.commit(), problems);
    if (trigger.has_after()) checkAfter(path, trigger.after(), workflow.name(), problems);
  }
}

// A workflow that answers cannot carry would be stored and then break every listing of its Space. The place is the
// innermost step on the way down, and the field the names below it.
void checkNesting(const api::Workflow& workflow, Problems& problems) {
  const auto at = rpc::TooDeepAt(workflow, kWorkflowEnclosingDepth);
  if (!at) return;
  size_t step_end = 0;
  for (size_t i = 0; i + 1 < at->size(); ++i) {
    // For graph, steps, a, agent, prompt the word steps is at index 1, so step_end is 3: the place
    // is graph.steps.a and the field agent.prompt. The loop's bound guarantees a name after steps,
    // so step_end stays within the path. With no steps in it, the place is empty and the whole
    // path becomes the field.
    if ((*at)[i] == "steps") step_end = i + 2;
  }
  const std::vector<std::string> place(at->begin(), at->begin() + step_end), below(at->begin() + step_end, at->end());
  problems.Add(Join(place, "."), Join(below, "."),
               "nested too deeply to be stored and shown: nest fewer loops and branches, or flatten the value");
}

}  // namespace

bool IsPlainIdentifier(std::string_view text) {
  // The test for empty text must come first, since text[0] is read next. Letters are ASCII ones:
  // a-1 passes, 1a and -a do not.
  return !text.empty() && (IsAsciiLetter(text[0]) || text[0] == '_') &&
         std::ranges::all_of(text, [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; });
}

ValidationErrors Validate(const api::Workflow& workflow, const Checks& checks) {
  Problems problems;
  checkName(workflow, problems);
  // The message can hold a number that the enum does not name, such as 3 from a spec that says
  // mode: 3.
  if (!api::AutomationMode_IsValid(workflow.mode()))
    problems.Add("", "mode", "mode {} is not supported", int{workflow.mode()});
  checkInputs(workflow, problems);
  checkRoles(workflow, checks, problems);
  checkLimits(workflow.limits(), problems);
  checkTriggers(workflow, checks, problems);
  // An empty graph is reported here and kept from CheckGraph, whose first step is to look for an
  // entry.
  if (workflow.graph().steps().empty()) {
    problems.Add("", "graph", "graph needs at least one step");
  } else {
    CheckGraph(workflow, problems);
  }
  checkNesting(workflow, problems);
  return problems.errors;
}

std::string Describe(const ValidationErrors& errors) {
  Strings lines;
  for (const api::ValidationError& error : errors) {
    // Trimming the dots covers a missing half: an empty path with field name gives "name", and
    // path roles.c with no field gives "roles.c". If both are empty, the message stands alone.
    const std::string place(Trim(error.path() + "." + error.field(), "."));
    lines.push_back(place.empty() ? error.message() : place + ": " + error.message());
  }
  return Join(lines, "; ");
}

}  // namespace orvane::flow
