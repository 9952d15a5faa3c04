// From a workflow run's rows in the store to what should happen next, and by when.
#pragma once

#include "automations/store/store.h"
#include "flow/replay.h"

namespace orvane::automations {

// Replays the run's step log.
flow::Plan PlanOf(Store& store, const WorkflowRun& run, const api::Workflow& workflow, std::span<const StepRow> rows);

// A called run works on the branch of its root.
std::string BranchOfRun(Store& store, const WorkflowRun& run);

// What a planned worktree is called on the node, where the runs of one chain of calls share a folder.
std::string WorktreeName(const WorkflowRun& run, const std::string& planned);

Duration TimeLimitOf(const api::Workflow& workflow);

// From and to, in Unix milliseconds.
using Spans = std::vector<std::pair<int64_t, int64_t>>;

// When steps waited for an agent's quota, which does not count against the run's time limit.
Spans QuotaWaitSpans(std::span<const StepRow> rows, int64_t now_ms, uint32_t wait_hours);

// The length of their union.
Duration MergeSpansDuration(Spans spans);

}  // namespace orvane::automations
