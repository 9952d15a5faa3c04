#include "automations/single/single_runs.h"

#include "automations/runs/node_run.h"

namespace orvane::automations {
namespace {

constexpr Duration kDefaultRunTimeout = 60min;

Duration timeLimitOf(Core& core, const api::Run& run) {
  const auto record = core.store.automations.Get(run.automation_id());
  const SpecRef spec = record ? core.specs.Of(record->automation) : nullptr;
  const uint32_t minutes = spec && spec->one_step ? spec->one_step->timeout_minutes : 0;
  return minutes ? minutes * 1min : kDefaultRunTimeout;
}

}  // namespace

void SingleRuns::Poll(const Context& ctx) {
  RunTable& runs = core_.store.runs;
  for (const api::Run& listed : runs.RunsIn(RunKind::kSingle, api::RUN_STATE_RUNNING)) {
    Permit claim = admission_.Claim(listed.id());
    if (!claim) continue;
    // Whoever held the claim may have moved it on.
    const auto run = runs.Get(listed.id());
    const auto marks = runs.Marks(listed.id());
    if (!run || !marks || run->state() != api::RUN_STATE_RUNNING) continue;
    if (!marks->dispatched) {
      requeue(*run);
      continue;
    }
    core_.Async(ctx, "check",
                [this, run = *run, unanswered = marks->start_unanswered, ctx,
                 claim = std::move(claim)](const Context& task) mutable {
                  check(task, run, unanswered);
                  claim.reset();
                  queue_.StartQueued(ctx);  // not `task`, which ends before the launches do
                });
  }
}

// It never reached its node: the hub stopped between admitting and launching it.
void SingleRuns::requeue(api::Run run) {
  run.set_state(api::RUN_STATE_QUEUED);
  run.set_started_at_ms(0);
  log::TryOrWarn([&] { core_.store.runs.UpdateRun(run, api::RUN_STATE_RUNNING); },
                 "automations: прогон не возвращён в очередь", "run", run.id());
}

// It starts again under its own id, so that a start of it that is still on its way to the node finds it there.
void SingleRuns::requeueUnrecorded(const api::Run& run) {
  log::Info("automations: прогон возвращён в очередь: узел его не записал", "run", run.id());
  log::TryOrWarn([&] { core_.store.runs.UnmarkDispatched(run.id()); }, "automations: отметка старта не снята", "run",
                 run.id());
  requeue(run);
}

void SingleRuns::check(const Context& ctx, api::Run run, bool start_unanswered) {
  api::RunStatus status;
  const auto error = Try([&] { status = NodeRun(core_.host, run).Status(ctx); });
  if (ctx.Done()) return;
  if (error && error->code() == Code::kNotFound) {
    // The mark goes before the start, so a hub killed in between leaves a run that the node never recorded.
    if (MayStartAgain(run.log_path(), run.started_at_ms(), core_.clock.Now())) return requeueUnrecorded(run);
    launcher_.Finish(run.id(), api::RUN_STATE_FAILED, "lost: the node has no record of this run");
    return;
  }
  if (!error && start_unanswered) {
    log::TryOrDebug([&] { core_.store.runs.MarkStartAnswered(run.id()); },
                    "automations: ответ узла о прогоне не записан", "run", run.id());
  }
  if (IsFinal(status.state())) return completion_.Complete(ctx, std::move(run), status);

  const std::string before = run.SerializeAsString();
  TakeWhereabouts(run, status);
  if (run.SerializeAsString() != before) {
    log::TryOrDebug([&] { core_.store.runs.UpdateRun(run, api::RUN_STATE_RUNNING); },
                    "automations: ход прогона не записан", "run", run.id());
  }
  stopIfOverdue(ctx, run);
}

void SingleRuns::stopIfOverdue(const Context& ctx, const api::Run& run) {
  if (core_.AwakeSince(run.started_at_ms()) < timeLimitOf(core_, run)) return;
  log::TryOrWarn([&] { NodeRun(core_.host, run).Stop(); }, "automations: просроченный прогон не остановлен", "run",
                 run.id());
  if (launcher_.Finish(run.id(), api::RUN_STATE_FAILED, kTimedOut)) launcher_.Cleanup(ctx, run);
}

}  // namespace orvane::automations
