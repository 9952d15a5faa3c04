/*
 * Brings a single run from running in the store to started on its node, and ends runs from the
 * hub's side. Launch marks the run as dispatched before it calls the node and records the answer
 * afterwards, while failToStart decides what each kind of failure means for the run. A cancel can
 * come at any point of a launch, so both write on condition of the run's present state, and the
 * side that finds the run already ended stops it on the node. Events go out after the write they
 * tell of.
 */
#include "automations/single/launcher.h"

#include "automations/runs/node_run.h"

namespace orvane::automations {
namespace {

bool unreachable(const Error& error) {
  return error.Is(ErrNodeUnavailable) || error.code() == Code::kUnavailable || error.code() == Code::kDeadlineExceeded;
}

// Keeps a message that already opens with the standard text as it is, so the text does not appear
// twice.
std::string unavailableReason(const Error& error) {
  const bool says_so = error.message().starts_with(ErrNodeUnavailable.text);
  return says_so ? error.message() : fmt::format("{}: {}", ErrNodeUnavailable.text, error);
}

}  // namespace

void Launcher::Launch(const Context& ctx, api::Run run, const api::Automation& automation) {
  // One time limit covers finding the node, starting the run and the clean-up of an unwanted
  // start.
  const Context launch = ctx.WithTimeout(kLaunchTimeout);
  ReadyNode node;
  if (const auto error = Try([&] { node = core_.host.RunNode(launch, run.workspace_id()); })) {
    // Asks `ctx` and not `launch`: running out of launch time is the node's failure and skips the
    // run, while the end of `ctx` says nothing about the node.
    if (!ctx.Done()) Finish(run.id(), api::RUN_STATE_SKIPPED, unavailableReason(*error));
    return;
  }
  run.set_node_id(RunNodeID(node.id));
  RunTable& runs = core_.store.runs;
  // Marked before the call, because from then on the node may have the run. Cancel reads this mark
  // to tell whether a node has to be told to stop.
  log::TryOrWarn([&] { runs.MarkDispatched(run.id(), run.node_id()); }, "automations: отметка старта не записана",
                 "run", run.id());
  try {
    if (const auto status = StartOn(launch, *node.service, specFor(run, automation))) TakeWhereabouts(run, *status);
  } catch (const Error& error) {
    return failToStart(ctx, run.id(), error);
  }

  bool still_wanted;
  const auto record = [&] {
    runs.MarkStartAnswered(run.id());  // even with no log path: a node that has the run already says only that
    // False if the run was ended while the node was being called.
    still_wanted = runs.UpdateRun(run, api::RUN_STATE_RUNNING);
  };
  if (!log::TryOrWarn([&] { core_.store.Transaction(record); }, "automations: старт прогона не записан", "run",
                      run.id())) {
    return;
  }
  if (still_wanted) return events_.Emit(run);
  // The cancel's own stop may have reached the node before the run did, so the run is stopped
  // again from here.
  Try([&] { NodeRun(core_.host, run).Stop(); });
  Cleanup(launch, run);
}

void Launcher::LaunchInBackground(const Context& ctx, Admitted admitted, api::Automation automation) {
  if (!admitted.claim) return;
  core_.Async(ctx, "launch", [this, admitted, automation](const Context& ctx) mutable {
    // Moved out of the closure into a local, so that the claim is held for the whole launch and
    // released as soon as the task returns.
    const Permit claim = std::move(admitted.claim);
    Launch(ctx, admitted.run, automation);
  });
}

// Takes the automation by value because the summary and the role options are written into it
// before its fields are read.
api::RunSpec Launcher::specFor(const api::Run& run, api::Automation automation) {
  const SpecRef spec = core_.specs.Of(automation);
  SummaryFromSpec(automation, *spec);
  FillRoleOptions(automation, spec->one_step.value_or(flow::Simple()));

  api::RunSpec request;
  request.set_run_id(run.id());
  request.set_workspace_id(run.workspace_id());
  request.set_branch(run.branch());
  request.set_agent(automation.agent());
  request.set_prompt(automation.prompt());
  request.set_mode(automation.mode());
  // A test run never gets full access, whatever the automation allows.
  request.set_full_access(automation.full_access() && run.trigger() != api::RUN_TRIGGER_TEST);
  request.set_model(automation.model());
  request.set_effort(automation.effort());
  if (automation.has_tools()) *request.mutable_tools() = automation.tools();
  return request;
}

void Launcher::failToStart(const Context& ctx, const std::string& run_id, const Error& error) {
  // Tested first, since calls also fail because the context has ended, which tells nothing about
  // the node. An uncertain start comes before the unreachable case, as an error such as a timeout
  // could fit both.
  if (ctx.Done()) {
    log::TryOrWarn([&] { core_.store.runs.UnmarkDispatched(run_id); }, "automations: отметка старта не снята", "run",
                   run_id);
  } else if (StartMayHaveArrived(error)) {
    // Skipped, it might run all the same: it stays running, and the polls learn from the node what became of it.
    log::Info("automations: старт прогона не подтверждён узлом, его спросят о прогоне", "run", run_id, "err", error);
  } else if (unreachable(error)) {
    Finish(run_id, api::RUN_STATE_SKIPPED, ErrNodeUnavailable.text);
  } else {
    Finish(run_id, api::RUN_STATE_FAILED, "start: " + error.message());
  }
}

std::optional<api::Run> Launcher::Finish(const std::string& run_id, api::RunState state, std::string_view reason) {
  std::optional<api::Run> ended;
  log::TryOrWarn(
      [&] {
        // Ends the run only from one of these two states, so of several callers one wins, and only
        // that one emits the event.
        ended = core_.store.runs.End(run_id, state, reason, core_.clock.NowMs(),
                                     {api::RUN_STATE_QUEUED, api::RUN_STATE_RUNNING});
      },
      "automations: итог прогона не записан", "run", run_id);
  if (ended) events_.Emit(*ended);
  return ended;
}

void Launcher::Cancel(const std::string& run_id) {
  // In one transaction, so that a run is never taken for unlaunched after it has reached its node.
  RunTable& runs = core_.store.runs;
  const auto unlaunched = core_.store.Transaction([&]() -> std::optional<api::Run> {
    // A run that may be on its node is left to the steps below, which stop it there first. One
    // that is queued or not yet dispatched is ended right here, with no call to a node.
    if (runs.RunGoing(run_id) && runs.Marks(run_id)->dispatched) return std::nullopt;
    return runs.End(run_id, api::RUN_STATE_CANCELLED, kCancelled, core_.clock.NowMs(),
                    {api::RUN_STATE_QUEUED, api::RUN_STATE_RUNNING});
  });
  if (unlaunched) return events_.Emit(*unlaunched);

  const auto run = runs.Get(run_id);
  if (!run || IsFinal(run->state())) return;
  // The stop comes before the record, so that the stored reason can say if it was not confirmed.
  const auto error = Try([&] { NodeRun(core_.host, *run).Stop(); });
  const std::string reason = error ? fmt::format("{}; stop not confirmed: {}", kCancelled, *error) : kCancelled;
  const auto ended = Finish(run_id, api::RUN_STATE_CANCELLED, reason);
  // The run ended by other means during the stop, and that outcome stays.
  if (!ended) return;
  // A launch that got through just now may have come to the node after the stop did.
  const bool launched_meanwhile = ended->log_path() != run->log_path();
  core_.Async({}, "clean-up", [this, run = *ended, launched_meanwhile](const Context& ctx) {
    if (launched_meanwhile) Try([&] { NodeRun(core_.host, run).Stop(); });
    Cleanup(ctx, run);
  });
}

void Launcher::Cleanup(const Context& ctx, const api::Run& run) {
  const NodeRun on_node(core_.host, run);
  // Read before the folder goes, as the log may go with it.
  if (const std::string tail = on_node.Tail(ctx); !tail.empty()) {
    log::TryOrWarn([&] { core_.store.runs.SetLogTail(run.id(), tail); }, "automations: хвост лога прогона не сохранён",
                   "run", run.id());
  }
  if (!run.branch().empty()) return;
  const auto error = Try([&] { on_node.Cleanup(ctx); });
  // The log paths are kept, as the folder may still be there. They are forgotten only after the
  // node has removed it.
  if (error) return log::Debug("automations: каталог прогона на узле не убран", "run", run.id(), "err", *error);
  log::TryOrWarn([&] { core_.store.runs.ForgetLogPaths(run.id()); }, "automations: путь лога прогона не забыт", "run",
                 run.id());
}

}  // namespace orvane::automations
