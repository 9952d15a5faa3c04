/*
 * Reads the automations of a Space and turns them into rows and details for text and JSON. One
 * helper picks the source, the snapshot on disk inside a window or a call to the hub outside, and
 * gives an empty optional when there is no snapshot yet, which is not the same as an empty list.
 * List then lays the window's unanswered proposals over the rows, while Get and the lookups work
 * on a single id. Nothing is kept between calls, so each one reads its source again.
 */
#include "tools/automation/listing.h"

#include "base/collections.h"
#include "flow/spec.h"
#include "korvel/v0/automation.rpc.h"
#include "tools/automation/schedule.h"
#include "tools/files/message_files.h"
#include "tools/files/words.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

using json::kOmitEmpty;

// The proposal's state goes before the switch: an automation that is enabled but has a pending
// proposal is "pending". Only one that is neither pending nor rejected shows whether it is on.
std::string stateOf(const api::Automation& automation) {
  if (automation.proposal_state() == api::PROPOSAL_STATE_PENDING) return "pending";
  if (automation.proposal_state() == api::PROPOSAL_STATE_REJECTED) return "rejected";
  return automation.enabled() ? "enabled" : "disabled";
}

// Empty once the change has been decided, so that rows mention only what is still open.
std::string pendingChange(const api::AutomationChange& change) {
  if (change.state() != api::PROPOSAL_STATE_PENDING) return "";
  if (change.kind() == api::CHANGE_KIND_UPDATE) return "edit pending";
  return change.kind() == api::CHANGE_KIND_DELETE ? "delete pending" : "";
}

// Nothing for a window whose Space has not been synced yet.
std::optional<Automations> automationsOf(const Context& ctx, const AutomationCtx& tool) {
  if (!tool.InWindow()) {
    const HubClient hub(tool);
    return HubAutomations(ctx, hub, hub.Space(ctx));
  }
  auto snapshot = WindowSnapshot(tool);
  // The snapshot is local, so its list can be moved out instead of copied.
  return snapshot ? std::optional(std::move(*snapshot->mutable_automations())) : std::nullopt;
}

// A file without a kind proposes a new automation and gets its own row, under the proposal's id as
// there is no automation id yet. An edit or delete marks the row it is for, and is dropped when
// there is none. The files come oldest first, so after an edit and then a delete of "a" the row
// says "delete submitted"; this also replaces a pending mark from the snapshot.
void showUndelivered(const ProposalFile& file, std::vector<AutomationView>& rows) {
  if (file.kind.empty()) {
    // These values are positional and follow the order of the view's members.
    rows.push_back({file.id, file.name, file.agent, DescribeSchedule(file.schedule.Proto()), file.mode, "submitted"});
  } else if (auto* row = FindIf(rows, [&](const AutomationView& row) { return row.id == file.automation_id; })) {
    row->change = file.kind == "delete" ? "delete submitted" : "edit submitted";
  }
}

}  // namespace

AutomationView AutomationView::Of(const api::Automation& automation) {
  AutomationView view{
      .id = automation.id(),
      .name = automation.name(),
      .agent = automation.agent(),
      .schedule = DescribeSchedule(automation.schedule()),
      .mode = automation.mode() == api::AUTOMATION_MODE_CHANGES_CODE ? "changes-code" : "read-only",
      .state = stateOf(automation),
      .next_run_ms = automation.next_run_ms(),
      .proposed_by = automation.proposed_by(),
      .last_run = automation.has_last_run() ? RunStateName(automation.last_run().state()) : "",
      .revision = automation.revision(),
      .change = pendingChange(automation.last_change()),
  };
  api::Workflow workflow;
  // Only the description and the inputs need the spec. One that does not load costs the row these
  // two, not the caller the whole list.
  if (Try([&] { workflow = flow::Load(automation.spec()); })) return view;
  view.description = Trimmed(workflow.description());
  for (const api::InputParameter& input : workflow.inputs()) {
    // A required input becomes "ref (required)", one with a default "depth=2", and one with
    // neither is just its name.
    view.inputs.push_back(input.name() + (input.required() ? " (required)" : Mention("=", input.default_value())));
  }
  return view;
}

void AutomationView::Fields(json::Fields& field) {
  field("id", id);
  field("name", name);
  field("agent", agent, kOmitEmpty);
  field("schedule", schedule);
  field("mode", mode);
  field("state", state);
  field("next_run_ms", next_run_ms, kOmitEmpty);
  field("proposed_by", proposed_by, kOmitEmpty);
  field("last_run", last_run, kOmitEmpty);
  field("revision", revision, kOmitEmpty);
  field("description", description, kOmitEmpty);
  field("inputs", inputs, kOmitEmpty);
  field("change", change, kOmitEmpty);
}

// Without a snapshot there can still be rows, from proposals submitted in this window; the notice
// then stands above the table.
std::string ListResult::Text() const {
  const std::string notice = synced ? "" : "No data from Orvane yet: the app syncs every few seconds.\n";
  if (automations.empty()) return synced ? "No automations in this Space.\n" : notice;
  std::vector<Strings> rows = {{"NAME", "SCHEDULE", "MODE", "STATE", "REV", "INPUTS", "ID"}};
  for (const AutomationView& view : automations) {
    rows.push_back({view.name, view.schedule, view.mode, view.state + Mention(" (", view.change, ")"),
                    std::to_string(view.revision), FirstNonEmpty({Join(view.inputs, ", "), "-"}), view.id});
  }
  return notice + Table(rows);
}

// An empty list is written as null, so `synced` is what tells a Space without automations from one
// with no data yet.
void ListResult::Fields(json::Fields& field) {
  field("automations", automations, json::kNullIfEmpty);
  field("synced", synced);
}

// Any state other than pending and rejected reads as approved. `restored` matters only for a
// rejected change.
std::string ChangeView::Text() const {
  std::string decision = "approved";
  if (state == "pending") decision = "waiting for the user's review (the automation is disabled until then)";
  if (state == "rejected")
    decision = restored ? "rejected by the user, previous version restored" : "rejected by the user";
  return fmt::format("{} by {}: {}{}", kind, by, decision, Mention(" — ", message));
}

void ChangeView::Fields(json::Fields& field) {
  field("kind", kind);
  field("state", state);
  field("by", by, kOmitEmpty);
  field("restored", restored, kOmitEmpty);
  field("message", message, kOmitEmpty);
}

std::string GetResult::Text() const {
  return fmt::format("automation {} {}: {}, {}, {}, revision {}\n{}---\n{}", automation.id, Quote(automation.name),
                     automation.state, automation.schedule, automation.mode, automation.revision,
                     change ? "last change: " + change->Text() + "\n" : "", spec);
}

void GetResult::Fields(json::Fields& field) {
  // Writes the automation's fields into the same object, not a nested one, so their keys must not
  // clash with the two below.
  automation.Fields(field);
  field("spec", spec);
  field("change", change, kOmitEmpty);
}

ListResult List(const Context& ctx, const AutomationCtx& tool) {
  ListResult result;
  if (const auto automations = automationsOf(ctx, tool)) {
    result.synced = true;
    for (const api::Automation& automation : *automations) result.automations.push_back(AutomationView::Of(automation));
  }
  // Comes after the rows are built, because it changes them. Outside a window proposals go
  // straight to the hub, so there are no files to add.
  if (tool.InWindow()) {
    for (const ProposalFile& file : Undelivered(tool)) showUndelivered(file, result.automations);
  }
  return result;
}

GetResult Get(const Context& ctx, const AutomationCtx& tool, std::string_view id) {
  const api::Automation automation = Current(ctx, tool, id);
  GetResult result{AutomationView::Of(automation), automation.spec()};
  // The whole change is reported separately. Left here, it would write a second "change" key into
  // the same JSON object.
  result.automation.change.clear();
  if (automation.has_last_change()) {
    const api::AutomationChange& change = automation.last_change();
    result.change = {ChangeKindName(change.kind()), AckStateName(change.state()), change.proposed_by(),
                     change.restored(), change.message()};
  }
  return result;
}

// An id must have the form of a request id, so "a/b" is refused in the same words as a blank one.
std::string RequireAutomationID(std::string_view id) {
  if (!ValidRequestID(Trim(id))) throw Error("automation id is required (see `orvane automation list`)");
  return Trimmed(id);
}

Automations HubAutomations(const Context& ctx, const HubClient& hub, const std::string& workspace_id) {
  api::ListAutomationsRequest request;
  request.set_workspace_id(workspace_id);
  return std::move(*hub.Call(ctx, &rpc::AutomationServiceClient::ListAutomations, request).mutable_automations());
}

std::optional<api::SpaceAutomations> WindowSnapshot(const AutomationCtx& tool) {
  tool.CheckWindow();
  return ReadSnapshot(tool.data_dir, tool.workspace_id);
}

// Points into the given list, so it is valid only as long as that list is.
const api::Automation* FindAutomation(const Automations& automations, std::string_view id) {
  return FindIf(automations, [&](const api::Automation& automation) { return automation.id() == id; });
}

const api::Automation& RequireAutomation(const Automations& automations, std::string_view id) {
  if (const auto* automation = FindAutomation(automations, id)) return *automation;
  throw Error("no automation {} in this Space (see `orvane automation list`)", id);
}

api::Automation Current(const Context& ctx, const AutomationCtx& tool, std::string_view id) {
  // Checked first, so a malformed id fails without reading the snapshot or calling the hub.
  const std::string wanted = RequireAutomationID(id);
  const auto automations = automationsOf(ctx, tool);
  if (!automations) throw Error("no data from Orvane yet: the app syncs every few seconds");
  // Returned as a copy, since the list it is found in ends with this call.
  return RequireAutomation(*automations, wanted);
}

std::vector<ProposalFile> Undelivered(const AutomationCtx& tool) {
  auto files = tool.ReqDir(kProposals).ReadAll<ProposalFile>(kRequest);
  // Stable, so proposals with the same creation time keep the order in which they were read.
  std::ranges::stable_sort(files, {}, &ProposalFile::created_at_ms);
  return files;
}

}  // namespace orvane::tools
