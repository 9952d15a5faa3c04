/*
 * Tells what became of the proposals and run requests of a window, or how automations stand when
 * asked from outside one. In a window `Status` collects rows from the request folders, lets the
 * snapshot update the answered proposals, and then returns either all rows, newest first, or the
 * one with the given id. Outside one the rows come from the hub's automations. A row is a
 * RequestView, whose `kind` decides which fields are filled and which sentence `Line` builds.
 */
#include "tools/automation/status.h"

#include "base/collections.h"
#include "flow/inputs.h"
#include "tools/files/run_files.h"
#include "tools/files/words.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

using Views = std::vector<RequestView>;

// Any kind but "delete" and "update", an empty one included, counts as a new proposal.
std::string kindOf(std::string_view proposal_kind) {
  return proposal_kind == "delete" ? "delete" : proposal_kind == "update" ? "edit" : "proposal";
}

// A state without words of its own is shown as it is.
std::string proposalStateInWords(const std::string& state) {
  if (state == "enabled") return "approved and enabled";
  if (state == "pending") return "waiting for the user to approve it in Orvane";
  if (state == "disabled") return "approved, disabled";
  if (state == "rejected") return "rejected by the user";
  return state == "submitted" ? "submitted, waiting for Orvane to pick it up" : state;
}

// Must set `automation`: `Line` reads it without a check for rows of this kind.
RequestView automationRow(const api::Automation& automation) {
  const AutomationView view = AutomationView::Of(automation);
  return {.kind = "automation", .id = view.id, .state = view.state, .name = view.name, .automation = view};
}

// Holds only what an answer file says. The name, the run's end and its output are for the caller
// to add.
RequestView answerRow(std::string kind, const RequestStatus& status) {
  return {.kind = std::move(kind),
          .id = status.id,
          .state = AckState(status.state),
          .automation_id = status.automation_id,
          .run_id = status.run_id,
          .message = status.message,
          .at_ms = status.at_ms};
}

// The snapshot may know of a decision that the answer file does not.
void catchUp(RequestView& view, const api::SpaceAutomations& snapshot) {
  const api::Automation* automation = FindAutomation(snapshot.automations(), view.automation_id);
  if (!automation) {
    // An automation missing from the snapshot proves something only for a deletion still marked
    // pending: it has been carried out. Any other row keeps what its answer said.
    if (view.kind != "delete" || view.state != "pending") return;
    view.state = "approved";
    view.message = "deleted";
    return;
  }
  view.name = automation->name();
  view.automation = AutomationView::Of(*automation);
  if (view.kind == "proposal") {
    // A proposal takes over the automation's own state, so one that was answered "pending" can
    // turn into "enabled" or "disabled". While the automation is pending too, the answer stands.
    if (view.automation->state != "pending") view.state = view.automation->state;
  } else if (view.state == "pending" && automation->has_last_change()) {
    // For an edit or a deletion the automation's state says nothing about the request, so the
    // verdict on its last change is used. An answer that is already final is not touched.
    const api::AutomationChange& change = automation->last_change();
    view.state = AckStateName(change.state());
    view.message = change.restored() ? "rejected; the previous version was restored"
                                     : FirstNonEmpty({change.message(), view.message});
  }
}

void addProposals(const AutomationCtx& tool, const std::optional<api::SpaceAutomations>& snapshot, Views& views) {
  // These have no answer to go by, so they are shown as submitted and are not compared with the
  // snapshot.
  for (const ProposalFile& file : Undelivered(tool)) {
    views.push_back({.kind = kindOf(file.kind),
                     .id = file.id,
                     .state = "submitted",
                     .name = file.name,
                     .automation_id = file.automation_id,
                     .at_ms = file.created_at_ms});
  }
  for (const auto& status : tool.ReqDir(kProposals).ReadAll<RequestStatus>(kStatus)) {
    views.push_back(answerRow(kindOf(status.kind), status));
    // Without a snapshot the row stays as the answer file has it.
    if (snapshot) catchUp(views.back(), *snapshot);
  }
}

// `id_with_output` is the one request whose report is wanted. It is empty for a list, which
// therefore carries no outputs.
void addRunRequests(const AutomationCtx& tool, const std::string& id_with_output, Views& views) {
  const RequestFolder folder = tool.ReqDir(kRunRequests);
  for (const auto& file : folder.ReadAll<RunRequestFile>(kRequest)) {
    views.push_back({.kind = "run",
                     .id = file.id,
                     .state = "submitted",
                     .automation_id = file.automation_id,
                     .at_ms = file.created_at_ms});
  }
  for (const auto& status : folder.ReadAll<RequestStatus>(kStatus)) {
    RequestView& view = views.emplace_back(answerRow("run", status));
    view.state = view.state == "approved" ? "started" : "refused";
    const auto outcome = folder.TryRead<RunOutcomeFile>(status.id, kResult);
    // An outcome counts only for a request that was let through; without one the row stays at
    // "started".
    if (view.state != "started" || !outcome) continue;
    view.state = "finished";
    view.run_state = outcome->state;
    view.pr_url = outcome->pr_url;
    // The reason for the run's end is worth more than the message of its admission, which stays
    // only when there is no reason.
    view.message = FirstNonEmpty({outcome->reason, view.message});
    if (view.id == id_with_output) view.output = outcome->output;
  }
}

Views statusViaHub(const Context& ctx, const AutomationCtx& tool, const std::string& id) {
  const HubClient hub(tool);
  const Automations automations = HubAutomations(ctx, hub, hub.Space(ctx));
  // Asked for by id, an automation is shown whether or not it has a proposal state.
  if (!id.empty()) return {automationRow(RequireAutomation(automations, id))};
  Views views;
  for (const api::Automation& automation : automations) {
    // A list holds only automations with a proposal state; those without one are left out.
    if (automation.proposal_state() != api::PROPOSAL_STATE_UNSPECIFIED) views.push_back(automationRow(automation));
  }
  return views;
}

}  // namespace

std::string RequestView::Line() const {
  const std::string named = name.empty() ? "" : " " + Quote(name);
  std::string line;
  if (kind == "run") {
    // The state "submitted" is put in words here because proposalStateInWords serves only the
    // other kinds.
    const std::string shown = state == "submitted" ? "waiting for Orvane to pick it up" : state;
    line = fmt::format("run request {} for {}: {}{}{}{}", id, automation_id, shown, Mention(", ", run_state),
                       Mention(" (run ", run_id, ")"), Mention(", PR ", pr_url));
  } else if (kind == "edit" || kind == "delete") {
    line = fmt::format("{} request {} for {}{}: {}", kind, id, automation_id, named, proposalStateInWords(state));
  } else if (kind == "proposal") {
    line = fmt::format("proposal {}{}: {}{}", id, named, proposalStateInWords(state),
                       Mention(" (automation ", automation_id, ")"));
  } else {
    // Reached only by rows from automationRow, which is why `automation` is set.
    line = fmt::format("automation {}{}: {}, {}, {}{}", id, named, state, automation->schedule, automation->mode,
                       Mention(", last run ", automation->last_run));
  }
  return line + Mention(" — ", message);
}

// Kind, id and state are written even when empty; any other field that is missing was empty or
// unset.
void RequestView::Fields(json::Fields& field) {
  field("kind", kind);
  field("id", id);
  field("state", state);
  field("name", name, json::kOmitEmpty);
  field("automation_id", automation_id, json::kOmitEmpty);
  field("run_id", run_id, json::kOmitEmpty);
  field("message", message, json::kOmitEmpty);
  field("automation", automation, json::kOmitEmpty);
  field("run_state", run_state, json::kOmitEmpty);
  field("pr_url", pr_url, json::kOmitEmpty);
  field("output", output, json::kOmitEmpty);
}

std::string StatusResult::Text() const {
  if (requests.empty()) return "Nothing proposed or requested from this window.\n";
  std::string text;
  for (const RequestView& view : requests) {
    text += view.Line() + "\n";
    // The output was written by a run, so it is framed as data under that run's id and cannot be
    // mistaken for the tool's own words.
    if (!IsBlank(view.output)) text += "\n" + flow::Untrusted(view.run_id, view.output) + "\n";
  }
  return text;
}

StatusResult Status(const Context& ctx, const AutomationCtx& tool, const std::string& id) {
  if (!tool.InWindow()) return {statusViaHub(ctx, tool, id)};
  const auto snapshot = WindowSnapshot(tool);
  if (!id.empty() && !ValidRequestID(id)) throw Error("bad id {}", Quote(id));
  Views views;
  // Added before the run requests, which settles the order of rows with equal times in the sort
  // below.
  addProposals(tool, snapshot, views);
  addRunRequests(tool, id, views);
  if (id.empty()) {
    // Newest first. Being stable, the sort keeps rows of the same time in the order in which they
    // were collected.
    std::ranges::stable_sort(views, std::greater(), &RequestView::at_ms);
    return {std::move(views)};
  }
  // Requests come before automations, so an id is tried as a proposal or run request first.
  if (const auto* view = FindIf(views, [&](const RequestView& view) { return view.id == id; })) return {{*view}};
  // Finds automations that have no request in this window. Without a snapshot this step is skipped
  // and the id is reported as unknown.
  if (const auto* automation = snapshot ? FindAutomation(snapshot->automations(), id) : nullptr) {
    return {{automationRow(*automation)}};
  }
  throw Error("no proposal, run request or automation {} in this window's Space (see `orvane automation list`)", id);
}

}  // namespace orvane::tools
