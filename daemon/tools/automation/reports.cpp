/*
 * Lists the recent runs of a Space and fetches the report of one, each by two routes: from the
 * synced snapshot and the request folders inside a window, through calls to the hub outside one.
 * Both routes of `Runs` turn api::Run messages into RunView rows, while those of `Result` end in a
 * RunOutcomeFile. In a window `Result` first looks at what is already on disk and sends a request
 * only when that does not settle it. The last three functions are shared with the code that waits
 * for a run.
 */
#include "tools/automation/reports.h"

#include "flow/inputs.h"
#include "korvel/v0/automation.rpc.h"
#include "tools/automation/listing.h"
#include "tools/files/words.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

using json::kOmitEmpty;

// Both bound the list that comes from the hub. The gist is counted in runes, so a cut does not
// split a character.
constexpr size_t kRecentRunsLimit = 20, kMaxGistRunes = 300;

// The inner Trim drops leading blank lines, which would otherwise give an empty first line; the
// outer one drops what trails before the break. "\n\nDone \nmore" gives "Done".
std::string_view firstLineOf(std::string_view text) { return Trim(Cut(Trim(text), "\n").before); }

// A run in one of these states has no final report yet, so its text must not say that it finished
// or left nothing.
bool stillGoing(std::string_view state) { return IsOneOf(state, {"running", "queued"}); }

// Empty when the list does not hold the automation; the texts below then show its id instead.
std::string nameOf(const Automations& automations, const std::string& id) {
  const api::Automation* automation = FindAutomation(automations, id);
  return automation ? automation->name() : "";
}

// "Mar 5 09:07"
std::string shortTime(int64_t ms) {
  // %e pads a one-digit day with a space, so "Mar  5 09:07" is collapsed to "Mar 5 09:07". A time
  // of 0 means unset and gives an empty text, not a date in 1970.
  const TimeZone zone = TimeZone::Local();
  return ms > 0 ? CollapseSpaces(zone.Format("%b %e %H:%M", FromUnixMs(ms))) : "";
}

// Serves both for a run that does not exist and for one of another Space, so the caller gets the
// same answer for either.
Error noSuchRun(std::string_view run_id) { return Error("no run {} in this Space", run_id); }

// `self` is the session of the asking window, or empty outside one. Without the check for empty, a
// run that no session requested would count as requested by such a caller.
RunView runViewOf(const api::Run& run, const Automations& automations, const std::string& self) {
  return {.run_id = run.id(),
          .automation_id = run.automation_id(),
          .name = nameOf(automations, run.automation_id()),
          .state = RunStateName(run.state()),
          .trigger = TriggerName(run.trigger()),
          .started_at_ms = run.started_at_ms(),
          .finished_at_ms = run.finished_at_ms(),
          .pr_url = run.pr_url(),
          .reason = run.reason(),
          .gist = run.result_text(),
          .requested_by_this_window = !self.empty() && run.requested_by_session_id() == self};
}

RunsResult runsViaHub(const Context& ctx, const AutomationCtx& tool, const std::string& automation_id) {
  const HubClient hub(tool);
  api::ListRunsRequest request;
  request.set_workspace_id(hub.Space(ctx));
  request.set_automation_id(automation_id);
  // With 40 asked for, 20 rows remain even if half of them are child runs; with more child runs
  // than that the list is shorter.
  request.set_limit(2 * kRecentRunsLimit);  // those that other runs called are left out
  // One deadline covers both calls, so a slow first one leaves less time for the second.
  const Context both = ctx.WithTimeout(kHubCallLimit);
  const Automations automations = HubAutomations(both, hub, request.workspace_id());
  const auto listed = hub.Call(both, &rpc::AutomationServiceClient::ListRuns, request);
  RunsResult result;
  for (const api::Run& run : listed.runs()) {
    if (!run.parent_run_id().empty() || result.runs.size() == kRecentRunsLimit) continue;
    result.runs.push_back(runViewOf(run, automations, ""));
    // Replaces the whole result text that runViewOf put there: a list needs one short line for
    // each run.
    result.runs.back().gist = EllipsizeRunes(firstLineOf(run.result_text()), kMaxGistRunes);
  }
  return result;
}

RunOutcomeFile resultViaHub(const Context& ctx, const AutomationCtx& tool, const std::string& run_id) {
  const HubClient hub(tool);
  const std::string space = hub.Space(ctx);
  const Context both = ctx.WithTimeout(kHubCallLimit);
  api::Run run;
  // Not finding the run is no failure here: `run` stays empty, so its workspace id does not match
  // and the next check reports it. Other errors go to the caller.
  if (const auto error = Try([&] { run = HubRun(both, hub, run_id); }); error && error->code() != Code::kNotFound)
    throw *error;
  if (run.workspace_id() != space) throw noSuchRun(run_id);
  RunOutcomeFile outcome = OutcomeOfRun(run);
  // The name is only an extra. If the automations cannot be listed, the error is dropped and the
  // report still goes out, labelled with the automation's id.
  Try([&] { outcome.automation_name = nameOf(HubAutomations(both, hub, space), run.automation_id()); });
  return outcome;
}

// What the window knows without asking: the end of a run that it started, or that a run is still going.
std::optional<RunOutcomeFile> knownOutcome(const AutomationCtx& tool, const std::string& run_id) {
  const RequestFolder own = tool.ReqDir(kRunRequests);
  for (const std::string& id : own.List(kResult)) {
    // Result files are named after the request and not the run, so each has to be read and its
    // run_id compared. One that cannot be read is passed over.
    if (auto outcome = own.TryRead<RunOutcomeFile>(id, kResult); outcome && outcome->run_id == run_id) return outcome;
  }
  const auto snapshot = WindowSnapshot(tool).value_or(api::SpaceAutomations());
  for (const api::Run& run : snapshot.recent_runs()) {
    // A run that has ended is not answered from the snapshot: the caller goes on to request its
    // outcome, which carries the output.
    if (run.id() != run_id || !stillGoing(RunStateName(run.state()))) continue;
    return RunOutcomeFile{.run_id = run_id,
                          .state = RunStateName(run.state()),
                          .automation_id = run.automation_id(),
                          .automation_name = nameOf(snapshot.automations(), run.automation_id())};
  }
  return std::nullopt;
}

RunOutcomeFile resultViaFiles(const Context& ctx, const AutomationCtx& tool, const std::string& run_id) {
  if (auto outcome = knownOutcome(tool, run_id)) return std::move(*outcome);
  const RequestFolder folder = tool.ReqDir(kResultRequests);
  const std::string id = tool.Send(folder, ResultRequestFile{.run_id = run_id});
  auto outcome = tool.TakeAnswer<RunOutcomeFile>(ctx, folder, id, kResult, kAnswerPoll);
  // An empty state marks an answer without an outcome. Its reason, if there is one, is the error
  // to show; without one the run is unknown.
  if (outcome.state.empty()) throw outcome.reason.empty() ? noSuchRun(run_id) : Error(outcome.reason);
  return outcome;
}

}  // namespace

std::string RunView::Text() const {
  // Shows when the run finished, or when it started while finished_at_ms is still 0. The gist is
  // cut to its first line here too, since rows from a snapshot carry the whole result text.
  return fmt::format("run {} of {}: {}{}{}{}{}{}\n{}", run_id, name.empty() ? automation_id : Quote(name), state,
                     Mention(", ", trigger), Mention(", ", shortTime(finished_at_ms ? finished_at_ms : started_at_ms)),
                     requested_by_this_window ? ", requested by this window" : "", Mention(", PR ", pr_url),
                     Mention(" — ", reason), Mention("  ", firstLineOf(gist), "\n"));
}

// Both ids and the state are written even when empty. A reader has to take any other missing field
// as empty, zero or false.
void RunView::Fields(json::Fields& field) {
  field("run_id", run_id);
  field("automation_id", automation_id);
  field("name", name, kOmitEmpty);
  field("state", state);
  field("trigger", trigger, kOmitEmpty);
  field("started_at_ms", started_at_ms, kOmitEmpty);
  field("finished_at_ms", finished_at_ms, kOmitEmpty);
  field("pr_url", pr_url, kOmitEmpty);
  field("reason", reason, kOmitEmpty);
  field("gist", gist, kOmitEmpty);
  field("requested_by_this_window", requested_by_this_window, kOmitEmpty);
}

std::string RunsResult::Text() const {
  if (runs.empty()) return "No automation runs in this Space yet.";
  std::string text;
  // Each row ends with its own line break, so the closing hint starts on a new line.
  for (const RunView& run : runs) text += run.Text();
  return text + "Read a report with automation_result (CLI: orvane automation result RUN_ID).";
}

std::string ResultView::Text() const {
  const std::string label = run.automation_name.empty()
                                ? run.automation_id
                                : fmt::format("{} ({})", Quote(run.automation_name), run.automation_id);
  const bool going = stillGoing(run.state);
  std::string text = going ? fmt::format("Run {} of {} is still {}; check again later with automation_result.",
                                         run.run_id, label, run.state)
                           : fmt::format("Run {} of {} finished: {}.", run.run_id, label, run.state);
  text += Mention(" ", run.reason) + Mention(" (error: ", run.error_kind, ")");
  // The branch is named only when there is no PR.
  text += run.pr_url.empty() ? Mention("\nBranch: ", run.branch) : "\nPR: " + run.pr_url;
  text += StepsAndReport(run.run_id, run.steps, run.output);
  // Only an ended run can have left no report; one that is still going may yet write it.
  return IsBlank(run.output) && !going ? text + "\nThe run left no report." : text;
}

// Unlike in a RunView, the automation's id can be missing here.
void ResultView::Fields(json::Fields& field) {
  field("run_id", run.run_id);
  field("automation_id", run.automation_id, kOmitEmpty);
  field("name", run.automation_name, kOmitEmpty);
  field("state", run.state);
  field("trigger", run.trigger, kOmitEmpty);
  field("finished_at_ms", run.finished_at_ms, kOmitEmpty);
  field("pr_url", run.pr_url, kOmitEmpty);
  field("branch", run.branch, kOmitEmpty);
  field("reason", run.reason, kOmitEmpty);
  field("error_kind", run.error_kind, kOmitEmpty);
  field("steps", run.steps, kOmitEmpty);
  field("output", run.output, kOmitEmpty);
}

RunsResult Runs(const Context& ctx, const AutomationCtx& tool, std::string_view automation_id) {
  const std::string wanted = Trimmed(automation_id);
  if (!wanted.empty() && !ValidRequestID(wanted)) throw Error("bad automation id {}", Quote(wanted));
  if (!tool.InWindow()) return runsViaHub(ctx, tool, wanted);
  const auto snapshot = WindowSnapshot(tool);
  // An empty list would claim that the Space has no runs, so a missing snapshot has to be an
  // error.
  if (!snapshot)
    throw Error("Orvane has not synced this Space's automations to this window yet; try again in a few seconds");
  RunsResult result;
  for (const api::Run& run : snapshot->recent_runs()) {
    if (!wanted.empty() && run.automation_id() != wanted) continue;
    result.runs.push_back(runViewOf(run, snapshot->automations(), tool.session_id));
  }
  return result;
}

// The id is trimmed and checked before either route uses it, so a malformed one costs neither a
// request file nor a call.
ResultView Result(const Context& ctx, const AutomationCtx& tool, std::string_view run_id) {
  const std::string wanted = Trimmed(run_id);
  if (!ValidRequestID(wanted)) throw Error("run id is required (see automation_runs or `orvane automation runs`)");
  return {tool.InWindow() ? resultViaFiles(ctx, tool, wanted) : resultViaHub(ctx, tool, wanted)};
}

// Errors of the call pass through. Callers wrap it in Try where they can live with one: a report
// turns "not found" into its own error, a wait just looks again.
api::Run HubRun(const Context& ctx, const HubClient& hub, const std::string& run_id) {
  api::GetRunRequest request;
  request.set_id(run_id);
  return hub.Call(ctx, &rpc::AutomationServiceClient::GetRun, request).run();
}

// Goes through the RunOutcome message so that OutcomeFileOf turns the state and trigger enums into
// the words that the file form holds.
RunOutcomeFile OutcomeOfRun(const api::Run& run) {
  api::RunOutcome outcome;
  outcome.set_run_id(run.id());
  outcome.set_state(run.state());
  // The full output comes first; result_text stands in when the run has none.
  outcome.set_output(FirstNonEmpty({run.output(), run.result_text()}));
  outcome.set_pr_url(run.pr_url());
  outcome.set_reason(run.reason());
  outcome.set_automation_id(run.automation_id());
  outcome.set_finished_at_ms(run.finished_at_ms());
  outcome.set_error_kind(run.error_kind());
  outcome.set_branch(run.branch());
  outcome.set_trigger(run.trigger());
  return OutcomeFileOf(outcome, NowMs());
}

std::string StepsAndReport(std::string_view run_id, const Strings& steps, std::string_view output) {
  // The first "- " comes from the prefix and the others from the separator, so steps a and b give
  // "Steps:\n- a\n- b". With no steps the heading goes too, and a blank output adds no empty
  // frame.
  return Mention("\nSteps:\n- ", Join(steps, "\n- ")) +
         (IsBlank(output) ? "" : "\n\n" + flow::Untrusted(run_id, output));
}

}  // namespace orvane::tools
