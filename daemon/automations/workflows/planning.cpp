#include "automations/workflows/planning.h"

#include "agents/transcript/counts.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/json.h"

namespace orvane::automations {
namespace {

constexpr Duration kDefaultWorkflowTimeout = 120min;

flow::StepRecord recordOf(const StepRow& row) {
  const api::StepRun& step = row.step;
  return {
      .path = step.path(),
      .attempt = step.attempt(),
      .kind = step.kind(),
      .done = !row.running(),
      .ok = step.state() == api::RUN_STATE_SUCCEEDED,
      .exit_code = step.exit_code(),
      .output = row.output,
      .structured = row.structured,
      .error = step.error(),
      .role = step.role(),
      .worktree = row.worktree,
      .session_id = step.agent_session_id(),
      .cost_usd = step.cost_usd(),
      .tokens = agents::Sum({step.input_tokens(), step.output_tokens()}),
      .error_kind = step.error_kind(),
      .finished_at_ms = step.finished_at_ms(),
  };
}

flow::Variables runVars(Store& store, const WorkflowRun& run, const api::Workflow& workflow) {
  flow::Variables variables = ToTextMap(run.run.inputs());
  variables["sys"] = json::Encode(TextMap{
      {"automation", workflow.name()},
      {"branch", BranchOfRun(store, run)},
      {"caller", run.run.caller()},
      {"run_id", run.run.id()},
      {"trigger", ToLower(TrimPrefix(EnumText(run.run.trigger()), "RUN_TRIGGER_"))},
      {"workspace_id", run.run.workspace_id()},
  });
  return variables;
}

}  // namespace

flow::Plan PlanOf(Store& store, const WorkflowRun& run, const api::Workflow& workflow, std::span<const StepRow> rows) {
  std::vector<flow::StepRecord> journal;
  for (const StepRow& row : rows) journal.push_back(recordOf(row));
  const api::WorkflowLimits& limits = workflow.limits();
  return flow::Replay(workflow, runVars(store, run, workflow), journal,
                      {.code = run.mode == api::AUTOMATION_MODE_CHANGES_CODE,
                       .max_agent_steps = limits.max_agent_steps(),
                       .max_cost_usd = limits.max_cost_usd(),
                       .max_tokens = limits.max_tokens(),
                       .quota_wait_hours = limits.quota_wait_hours(),
                       .drain = run.run.draining()});
}

std::string BranchOfRun(Store& store, const WorkflowRun& run) {
  return run.called() ? store.runs.Get(run.root).value_or(api::Run()).branch() : run.run.branch();
}

std::string WorktreeName(const WorkflowRun& run, const std::string& planned) {
  if (planned.empty()) return run.worktree;
  if (!run.called()) return planned;
  const Halves halves = Cut(planned, "-");
  return fmt::format("c{:.8}-{}", Hex(Sha1(run.run.id() + "/" + planned)), halves.found ? halves.after : halves.before);
}

Duration TimeLimitOf(const api::Workflow& workflow) {
  const uint32_t minutes = workflow.limits().timeout_minutes();
  return minutes ? minutes * 1min : kDefaultWorkflowTimeout;
}

Spans QuotaWaitSpans(std::span<const StepRow> rows, int64_t now_ms, uint32_t wait_hours) {
  const int64_t longest_ms = Milliseconds((wait_hours ? wait_hours : flow::kDefaultQuotaWaitHours) * 1h);
  std::map<std::string, int64_t> first_failure_ms;
  Spans spans;
  for (size_t i = 0; i < rows.size(); ++i) {
    const api::StepRun& failed = rows[i].step;
    if (failed.error_kind() != kErrorQuota || !failed.finished_at_ms()) continue;
    const int64_t first_ms = first_failure_ms.try_emplace(failed.path(), failed.finished_at_ms()).first->second;
    const auto later = rows.subspan(i + 1);
    const StepRow* retry = FindIf(later, [&](const StepRow& row) {
      return row.step.path() == failed.path() && row.step.attempt() > failed.attempt();
    });
    const int64_t end_ms = retry ? retry->step.started_at_ms() : std::min(now_ms, first_ms + longest_ms);
    if (failed.finished_at_ms() < end_ms) spans.emplace_back(failed.finished_at_ms(), end_ms);
  }
  return spans;
}

Duration MergeSpansDuration(Spans spans) {
  std::ranges::sort(spans);
  int64_t total_ms = 0, reached_ms = INT64_MIN;
  for (const auto& [start_ms, end_ms] : spans) {
    if (end_ms <= reached_ms) continue;
    total_ms += end_ms - std::max(start_ms, reached_ms);
    reached_ms = end_ms;
  }
  return total_ms * 1ms;
}

}  // namespace orvane::automations
