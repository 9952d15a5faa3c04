// The steps that run outside the walk. Each is planned when it has no record, and waited for until its last is done.
#include "agents/headless.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/time.h"
#include "flow/replay/walk.h"
#include "flow/schema.h"
#include "flow/shell.h"

namespace orvane::flow {

// Agent steps that agree in role, worktree and session scope continue one session.
std::string Walk::sessionKey(const Visit& at) {
  return at.step.agent().role() + "@" + at.frame.worktree + at.frame.session_scope;
}

// Each replay comes through here again and decides from the attempts alone: none starts the step,
// an unfinished one waits, a good one is checked against the schema, and a failed one is retried
// or fails the step.
Walk::Status Walk::agentStep(const Visit& at) {
  const api::AgentStep& agent = at.step.agent();
  const StepLog::Attempts attempts = log_.Of(at.path);
  if (attempts.empty()) return planFull() ? Status::kWait : askAgent(at, at.frame.vars.Render(agent.prompt()));
  const StepRecord& last = *attempts.back();
  if (!last.done) return Status::kWait;
  // Has to come before the branches below: both a retry and a repeated question go through
  // askAgent, which looks up the session to resume. Later steps with the same key find it too.
  if (!last.session_id.empty()) sessions_[sessionKey(at)] = last.session_id;
  if (last.ok) return takeAnswer(at, attempts);
  // The time may lie in the future. The attempt is planned at once all the same and carries the
  // time as `not_before_ms`.
  if (const auto time = retryAt(at.step.retry(), attempts)) {
    if (planFull()) return Status::kWait;
    const std::string cause(last.error_kind == "infra" ? agents::InfraCause(last.error) : "");
    return askAgent(at, at.frame.vars.Render(agent.prompt()), *time, cause);
  }
  // Without this, steps that run after the failure could read a value set earlier under the same
  // name.
  at.frame.vars.Erase(agent.output_variable());
  if (last.error_kind == "auth") fatal_ = true;
  return failAttempt(at.path, last, "agent failed");
}

// An answer that does not fit the schema is asked for again, once.
Walk::Status Walk::takeAnswer(const Visit& at, StepLog::Attempts attempts) {
  const api::AgentStep& agent = at.step.agent();
  const StepRecord& last = *attempts.back();
  std::string answer = last.output;
  std::optional<Error> mismatch;
  if (agent.has_output_schema()) {
    // The answer that the agent reported as structured is preferred; otherwise JSON is looked for
    // in its text.
    answer = last.structured.empty() ? ExtractJSON(last.output) : last.structured;
    mismatch = Try([&] { CheckSchema(SchemaOf(agent.output_schema()), answer); });
  }
  if (!mismatch) {
    at.frame.vars.Set(agent.output_variable(), std::move(answer));
    return Status::kOk;
  }
  // Counts the attempts that ended well, this one included. The first unfit answer makes 1 and is
  // asked for again, the second makes 2 and fails the step. Failed attempts in between do not use
  // up the second chance.
  if (std::ranges::count_if(attempts, [](const StepRecord* record) { return record->done && record->ok; }) > 1) {
    at.frame.vars.Erase(agent.output_variable());
    return fail(fmt::format("{}: output does not match the schema: {}", at.path, *mismatch));
  }
  // Sends just the complaint, not the task, and so leans on the resumed session for what was
  // asked.
  return askAgent(at, fmt::format("Your previous answer did not match the required JSON schema ({}). Reply again with "
                                  "only the JSON object that matches the schema, nothing else.",
                                  *mismatch));
}

Walk::Status Walk::askAgent(const Visit& at, std::string prompt, int64_t not_before_ms, std::string retry_cause) {
  const api::AgentStep& agent = at.step.agent();
  const api::Role role = ValueOr(workflow_.roles(), agent.role());
  // Empty tools become nullopt, so that the action can tell a role that sets none from one that
  // does.
  return dispatch(at, {.kind = api::STEP_KIND_AGENT,
                       .role = agent.role(),
                       .agent = role.agent(),
                       .model = role.model(),
                       .effort = role.effort(),
                       .tools = EmptyTools(role.tools()) ? std::nullopt : std::optional(role.tools()),
                       .prompt = std::move(prompt),
                       .schema_json = agent.has_output_schema() ? json::Encode(SchemaOf(agent.output_schema())) : "",
                       .resume_session = ValueOr(sessions_, sessionKey(at)),
                       .not_before_ms = not_before_ms,
                       .retry_cause = std::move(retry_cause)});
}

// When to try again after the last attempt's failure, if at all.
std::optional<int64_t> Walk::retryAt(const api::StepRetry& retry, StepLog::Attempts attempts) const {
  // Needs at least one attempt, the last of them finished and failed.
  const StepRecord& last = *attempts.back();
  if (last.error_kind == "infra") {
    // The limit includes the first attempt: with 3, the first and second infra failures are
    // retried and the third is final. Failures of other kinds are not counted.
    const uint32_t limit =
        retry.max_attempts() ? std::min(retry.max_attempts(), kMaxRetryAttempts) : kDefaultRetryAttempts;
    const std::chrono::seconds backoff(retry.backoff_seconds() ? retry.backoff_seconds() : kDefaultRetryBackoffSeconds);
    if (std::ranges::count(attempts, last.error_kind, &StepRecord::error_kind) < limit) {
      // The wait runs from the end of the last failure and does not grow: with a backoff of 30
      // seconds, a failure at 1,000,000 ms is retried from 1,030,000 ms.
      return last.finished_at_ms + Milliseconds(backoff);
    }
  } else if (last.error_kind == "quota") {
    int64_t first_ms = last.finished_at_ms;
    for (const StepRecord* record : attempts) {
      // A record without a finish time is left out; its 0 would make the wait look decades long
      // and end the retries at once.
      if (record->error_kind == "quota" && record->finished_at_ms > 0)
        first_ms = std::min(first_ms, record->finished_at_ms);
    }
    const std::chrono::hours patience(options_.quota_wait_hours ? options_.quota_wait_hours : kDefaultQuotaWaitHours);
    // Patience is measured between the first and the last quota failure, not against the clock, so
    // a replay of the same log decides the same. With 5 hours, a last failure 4:59 after the first
    // is retried and one at 5:00 is not. The time returned is that of the failure itself, so no
    // backoff is added.
    if (std::chrono::milliseconds(last.finished_at_ms - first_ms) < patience) return last.finished_at_ms;
  }
  // Failures of any other kind, "auth" among them, are not retried.
  return std::nullopt;
}

Walk::Status Walk::shellStep(const Visit& at) {
  const api::ShellStep& shell = at.step.shell();
  const StepRecord* last = log_.Last(at.path);
  if (!last) return startShell(at);
  if (!last->done) return Status::kWait;
  // Both variables are set before the result is checked, so the steps that follow a failure can
  // read the output and the exit code.
  at.frame.vars.Set(shell.output_variable(), last->output);
  at.frame.vars.Set(shell.exit_code_variable(), std::to_string(last->exit_code));
  if (!last->ok) return failAttempt(at.path, *last, fmt::format("exit code {}", last->exit_code));
  if (shell.parse_json()) {
    // The JSON found replaces the raw output in the same variable. When there is none, the step
    // fails and the raw output stays.
    std::string found = ExtractJSON(last->output);
    if (!json::Valid(found)) return fail(at.path + ": stdout is not JSON");
    at.frame.vars.Set(shell.output_variable(), std::move(found));
  }
  return Status::kOk;
}

Walk::Status Walk::startShell(const Visit& at) {
  if (planFull()) return Status::kWait;
  Action action{.kind = api::STEP_KIND_SHELL};
  // A command that cannot be rendered fails the step here, before anything is dispatched.
  const auto error = Try([&] {
    action.command = RenderShell(at.step.shell().run(), at.frame.vars);
    action.env = ShellEnv(at.frame.vars.ToVariables());
  });
  return error ? fail(fmt::format("{}: {}", at.path, *error)) : dispatch(at, std::move(action));
}

Walk::Status Walk::callStep(const Visit& at) {
  const api::CallStep& call = at.step.call();
  const StepRecord* last = log_.Last(at.path);
  if (!last) {
    if (planFull()) return Status::kWait;
    Action action{.kind = api::STEP_KIND_CALL, .call = Trimmed(call.automation())};
    // Rendered in the caller's scope at the moment of the call, so the called run receives
    // finished values.
    for (const auto& [name, value] : call.inputs()) action.call_inputs[name] = at.frame.vars.Render(value);
    return dispatch(at, std::move(action));
  }
  if (!last->done) return Status::kWait;
  if (!last->ok) {
    // Unlike a shell step, a failed call leaves no output behind, not even one set earlier.
    at.frame.vars.Erase(call.output_variable());
    return failAttempt(at.path, *last, "called automation failed");
  }
  at.frame.vars.Set(call.output_variable(), last->output);
  return Status::kOk;
}

}  // namespace orvane::flow
