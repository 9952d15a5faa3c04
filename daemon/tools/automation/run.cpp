/*
 * Starts an automation and, if asked, follows its run to the end. `Run` checks the id and takes
 * one of two routes: request, status and result files inside a window, calls to the hub outside
 * one. Both fill an AutomationRunResult whose `state` goes from "submitted" or "started" to
 * "finished", "refused" or "still running". `admit` and `finish` write those steps, `awaitEnd`
 * polls between them, and `Text` picks its sentence by the state reached.
 */
#include "tools/automation/run.h"

#include "flow/inputs.h"
#include "korvel/v0/automation.rpc.h"
#include "tools/automation/listing.h"
#include "tools/automation/reports.h"
#include "tools/files/message_files.h"
#include "tools/files/words.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

// The pause between two looks at a run through the hub, each of which is a call.
constexpr Duration kHubPoll = 2s;

// How the hub's answer begins when it admitted a run only to skip it.
constexpr std::string_view kSkippedPrefix = "skipped: ";

// Spares the agent a round trip for what the hub would refuse anyway.
void checkRunnable(const api::Automation& automation, const TextMap& inputs) {
  const std::string what = "automation " + automation.id();
  // The kind of the last change tells what the user is being asked. A pending change that is
  // neither an edit nor a deletion is taken for a new proposal.
  if (automation.proposal_state() == api::PROPOSAL_STATE_PENDING) {
    const api::ChangeKind change = automation.last_change().kind();
    if (change == api::CHANGE_KIND_UPDATE) {
      throw Error("{} has an edit waiting for the user's review; it is disabled until then", what);
    }
    if (change == api::CHANGE_KIND_DELETE) throw Error("{} is waiting for the user to confirm its deletion", what);
    throw Error("{} is not approved yet: the user approves or test-runs proposals in Orvane", what);
  }
  if (automation.proposal_state() == api::PROPOSAL_STATE_REJECTED) throw Error("{} was rejected by the user", what);
  api::Workflow workflow;
  // A spec that cannot be loaded here is no ground for a refusal: the check of the inputs is
  // skipped and the hub decides.
  if (Try([&] { workflow = flow::Load(automation.spec()); })) return;
  // Called only for the error that it throws on bad inputs; the wrapper puts the automation's id
  // in front of it.
  Wrapping(what, [&] { flow::Inputs(workflow, inputs); });
}

// An approval alone is not enough: "approved" with the message "skipped: already running" becomes
// "refused" with the message "already running".
void admit(AutomationRunResult& result, const RequestStatus& status) {
  const bool started = AckState(status.state) == "approved" && !status.message.starts_with(kSkippedPrefix);
  result.state = started ? "started" : "refused";
  result.run_id = status.run_id;
  result.message = TrimPrefix(status.message, kSkippedPrefix);
}

// `state` says how far the request got and `run_state` how the run ended, so a failed run is
// "finished" as well. The message from the admission is replaced, even by an empty reason.
void finish(AutomationRunResult& result, const RunOutcomeFile& outcome) {
  result.state = "finished";
  result.run_state = outcome.state;
  result.message = outcome.reason;
  result.output = outcome.output;
  result.pr_url = outcome.pr_url;
  result.steps = outcome.steps;
}

// Waits until `look` has finished the result.
void awaitEnd(const Context& ctx, const AutomationCtx& tool, Duration limit, Duration interval,
              AutomationRunResult& result, const std::function<void()>& look) {
  const bool ended = tool.Await(ctx, limit, interval, [&] {
    look();
    return result.state == "finished";
  });
  // Only a limit that ran out gives "still running". When the caller's context ended the wait, the
  // state stays "started".
  if (!ended && !ctx.Done()) result.state = "still running";
}

AutomationRunResult runViaFiles(const Context& ctx, const AutomationCtx& tool, const RunInput& input,
                                ProgressReporter& reporter) {
  // Without a snapshot there is nothing to check against, and the request goes out unchecked.
  if (const auto snapshot = WindowSnapshot(tool)) {
    checkRunnable(RequireAutomation(snapshot->automations(), input.automation_id), input.inputs);
  }
  const RequestFolder folder = tool.ReqDir(kRunRequests);
  const std::string id =
      tool.Send(folder, RunRequestFile{.automation_id = input.automation_id, .inputs = input.inputs});
  // Taken before the wait for the answer, so that the time this takes counts towards the caller's
  // wait.
  const Instant sent = tool.clock->Monotonic();
  AutomationRunResult result{id, input.automation_id, "submitted"};
  // If no answer comes within kAnswerWait, the state stays "submitted". That is not an error: the
  // request has been sent, and its id lets the caller ask again later.
  tool.Await(ctx, kAnswerWait, kAnswerPoll, [&] {
    const auto status = folder.TryRead<RequestStatus>(id, kStatus);
    status ? admit(result, *status) : reporter.Report("waiting for Orvane to pick up the run request");
    return status.has_value();
  });
  if (result.state != "started" || input.wait <= 0s) return result;

  // The wait runs from the moment of sending. With a kAnswerWait below 60 s, a wait of 60 s and an
  // answer after 4 s leave 56 s. A shorter wait is raised to kAnswerWait, so that a slow answer
  // does not use it up.
  const Duration left = std::max(input.wait, kAnswerWait) - (tool.clock->Monotonic() - sent);
  awaitEnd(ctx, tool, left, kAnswerPoll, result, [&] {
    // The result comes before the progress: once it is there, progress no longer matters, and
    // `finish` sets the state that ends the wait.
    if (const auto outcome = folder.TryRead<RunOutcomeFile>(id, kResult)) return finish(result, *outcome);
    const auto progress = ReadProgress(folder, id);
    progress ? reporter.ReportRun(*progress) : reporter.Report("run " + result.run_id + " started");
  });
  return result;
}

// A state not named here, such as an unspecified one, counts as still going, so the wait goes on
// until its limit.
bool hasEnded(api::RunState state) {
  return state == api::RUN_STATE_SUCCEEDED || state == api::RUN_STATE_FAILED || state == api::RUN_STATE_SKIPPED ||
         state == api::RUN_STATE_CANCELLED;
}

AutomationRunResult runViaHub(const Context& ctx, const AutomationCtx& tool, const RunInput& input,
                              ProgressReporter& reporter) {
  const HubClient hub(tool);
  hub.Space(ctx);  // only from within a Space
  api::RunAutomationRequest request;
  request.set_id(input.automation_id);
  request.mutable_inputs()->insert(input.inputs.begin(), input.inputs.end());
  request.set_caller("terminal");
  const api::Run run = hub.Call(ctx, &rpc::AutomationServiceClient::RunAutomation, request).run();
  // A run that was skipped at once never started, so it is a refusal with the run's reason. No
  // request file exists on this route, and the run's id also serves as the request's.
  if (run.state() == api::RUN_STATE_SKIPPED) return {run.id(), input.automation_id, "refused", run.id(), run.reason()};
  AutomationRunResult result{run.id(), input.automation_id, "started", run.id()};
  if (input.wait <= 0s) return result;

  awaitEnd(ctx, tool, input.wait, kHubPoll, result, [&] {
    api::RunProgress progress;
    if (Try([&] { *progress.mutable_run() = HubRun(ctx, hub, run.id()); })) return;  // the next look may do better
    if (!hasEnded(progress.run().state())) return reporter.ReportRun(progress);
    // Must come before the steps are added, since it overwrites them with those of the outcome,
    // which OutcomeOfRun leaves out.
    finish(result, OutcomeOfRun(progress.run()));
    for (const api::StepRun& step : progress.run().steps()) result.steps.push_back(StepLine(step));
  });
  return result;
}

}  // namespace

std::string AutomationRunResult::Text() const {
  if (refused())
    return fmt::format("Orvane refused to run automation {}: {}", automation_id, FirstNonEmpty({message, state}));
  // Also the text for a wait that the caller's context cut short.
  if (state == "started") return fmt::format("Started run {} of automation {}.", run_id, automation_id);
  if (state == "finished") {
    return fmt::format("Run {} of automation {} finished: {}.{}{}{}", run_id, automation_id, run_state,
                       Mention(" ", message), Mention("\nPR: ", pr_url), StepsAndReport(run_id, steps, output));
  }
  if (state == "still running") {
    return fmt::format(
        "Run {0} of automation {1} is still running. Read its report when it finishes with automation_result {0} (CLI: "
        "orvane automation result {0}).",
        run_id, automation_id);
  }
  // What remains is "submitted": there is no run id yet, so the text gives the request's.
  return fmt::format("Run request {0} queued; check `orvane automation status {0}`.", request_id);
}

void AutomationRunResult::Fields(json::Fields& field) {
  field("request_id", request_id);
  field("automation_id", automation_id);
  field("state", state);
  field("run_id", run_id, json::kOmitEmpty);
  field("message", message, json::kOmitEmpty);
  field("run_state", run_state, json::kOmitEmpty);
  field("output", output, json::kOmitEmpty);
  field("pr_url", pr_url, json::kOmitEmpty);
  field("steps", steps, json::kOmitEmpty);
}

// Takes its input by value because the id is replaced by its checked form, which both routes then
// use.
AutomationRunResult Run(const Context& ctx, const AutomationCtx& tool, RunInput input) {
  input.automation_id = RequireAutomationID(input.automation_id);
  // Without a wait the reporter gets no callback, so the short wait for the admission reports
  // nothing to the caller.
  ProgressReporter reporter(input.wait > 0s ? input.progress : nullptr, *tool.clock);
  return tool.InWindow() ? runViaFiles(ctx, tool, input, reporter) : runViaHub(ctx, tool, input, reporter);
}

}  // namespace orvane::tools
