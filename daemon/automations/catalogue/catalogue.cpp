/*
 * Carries out the user's own requests on automations: saving, deleting, checking and going back to
 * earlier versions. Methods that write hold the editor's lock from their first read to their last
 * write, so that the record they checked is the one they change. Save and RestoreVersion collect
 * their changes in an Edit, which reaches the store through Apply; queued runs are skipped only
 * after that.
 */
#include "automations/catalogue/catalogue.h"

#include "automations/catalogue/approval.h"
#include "automations/catalogue/validation.h"
#include "automations/schedule/schedule.h"
#include "rpc/message.h"

namespace orvane::automations {
namespace {

constexpr char kAuthorUser[] = "user";
constexpr char kChangedByUser[] = "changed by user";

// All that a client may set. The rest of what it sends is the service's to say.
void takeForm(api::Automation& automation, const api::Automation& form) {
  Fill(automation, SimpleOf(form));
  automation.set_full_access(form.full_access());
  // The state is the automation's own, not the form's, so a form cannot switch on a proposal that
  // is still pending.
  automation.set_enabled(form.enabled() && automation.proposal_state() != api::PROPOSAL_STATE_PENDING);
}

}  // namespace

api::ListAutomationsResponse Catalogue::List(const std::string& workspace_id) {
  Require("workspace_id", workspace_id);
  api::ListAutomationsResponse response;
  *response.mutable_automations() = views_.Visible(workspace_id, Detail::kFull);
  response.set_inbox_unread(core_.store.runs.InboxUnread(workspace_id));
  return response;
}

api::Automation Catalogue::Save(const Context& ctx, api::Automation form) {
  const auto lock = editor_.Lock();
  const auto stored = form.id().empty() ? std::nullopt : std::optional(core_.RequireAutomation(form.id()));
  const BuiltSpec spec = BuildSpec(form, stored ? &stored->automation : nullptr);
  if (spec.field_error) throw *spec.field_error;
  // Without this, update would take an omitted workspace for an attempt to move the automation.
  if (stored && form.workspace_id().empty()) form.set_workspace_id(stored->automation.workspace_id());
  // The automation's id is still empty here when it is new.
  editor_.CheckAfter(form.workspace_id(), form.id(), *core_.specs.Load(spec.text));

  const Edit edit = stored ? update(*stored, form, spec.text) : create(form, spec.text);
  // Comes before Apply, so a refusal leaves the edit unapplied.
  core_.RequirePlace(ctx, form.workspace_id());
  core_.store.Apply(edit);
  // Queued runs are skipped only when an existing automation got a new version; other edits leave
  // them waiting.
  if (stored && !edit.versions.empty()) editor_.SkipQueued(form.id(), kChangedByUser);
  return views_.Full(core_.RequireAutomation(edit.record->automation.id()));
}

Edit Catalogue::create(const api::Automation& form, const std::string& spec) {
  Require("workspace_id", form.workspace_id());
  // Begins from an empty record. The id, the workspace and the creation time are set here, and
  // takeForm adds only what a client may choose.
  Edit edit = editor_.Begin({});
  api::Automation& automation = edit.record->automation;
  automation.set_id(core_.new_id());
  automation.set_workspace_id(form.workspace_id());
  automation.set_created_at_ms(edit.now_ms);
  takeForm(automation, form);
  // The empty old text says that there was no version before this one.
  editor_.Revise(edit, "", spec, kAuthorUser);
  return edit;
}

Edit Catalogue::update(const Record& stored, const api::Automation& form, const std::string& spec) {
  const api::Automation& before = stored.automation;
  if (form.workspace_id() != before.workspace_id()) {
    throw Error(Code::kInvalidArgument, "automation belongs to Space {} and cannot move", Quote(before.workspace_id()));
  }
  // Only rejected proposals are refused. A pending one may be edited, and takeForm keeps it
  // switched off.
  if (before.proposal_state() == api::PROPOSAL_STATE_REJECTED) {
    throw Error(Code::kFailedPrecondition, "automation {} is a rejected proposal and cannot be edited",
                Quote(before.id()));
  }
  Edit edit = editor_.Begin(stored);
  api::Automation& automation = edit.record->automation;
  takeForm(automation, form);
  // takeForm has already copied the flag, so the stored record is what tells a real switch from
  // off to on.
  if (automation.enabled() && !before.enabled()) SetEnabled(edit, true);
  // Blanks at either end do not make a new version: "a: 1" and "a: 1" with a line feed are the
  // same text. In that case the automatic approval stays as well.
  if (const std::string old_spec = SpecOf(before); Trim(spec) != Trim(old_spec)) {
    automation.set_auto_approved(false);
    editor_.Revise(edit, old_spec, spec, kAuthorUser);
  }
  return edit;
}

void Catalogue::Delete(const std::string& id) {
  const auto lock = editor_.Lock();
  core_.RequireAutomation(id);
  editor_.RemoveNow(id);
  // Noted last, so a removal that throws leaves no decision behind.
  editor_.NoteDecision(id, api::PROPOSAL_STATE_REJECTED, "deleted by the user");
}

// Takes no lock and stores nothing. Problems of the spec go into the response, while an unknown
// automation id is thrown. The text comes from the form if there is one, otherwise from the
// request's own spec.
api::ValidateAutomationResponse Catalogue::Validate(const api::ValidateAutomationRequest& request) {
  std::optional<api::Automation> stored;
  if (!request.automation_id().empty()) stored = core_.RequireAutomation(request.automation_id()).automation;

  api::ValidateAutomationResponse response;
  // Returns the response as well, so that an early exit can add its problem and leave in one
  // statement.
  const auto report = [&](const std::string& problem) {
    response.add_errors()->set_message(problem);
    return response;
  };
  BuiltSpec built{request.spec()};
  if (request.has_automation()) {
    api::Automation form = request.automation();
    if (auto error = Try([&] { built = BuildSpec(form, stored ? &*stored : nullptr); }))
      return report(error->message());
    // Set before the text is loaded, so the client gets it back even if it turns out not to load.
    response.set_spec(built.text);
  }
  const Spec spec(built.text);
  // Nothing below can work without a workflow, so the load error is then the only one reported.
  if (!spec.workflow) return report(spec.load_error);

  for (auto& problem : ProblemsOf(*spec.workflow)) *response.add_errors() = std::move(problem);
  // A workflow too deep for the answer is named among the errors instead.
  if (!rpc::TooDeepAt(*spec.workflow, 1)) *response.mutable_workflow() = *spec.workflow;
  // A field's error is shown only when the workflow has no problems of its own. Save is stricter
  // and throws it at once.
  if (response.errors().empty() && built.field_error) report(built.field_error->message());

  // Schedules are worked out from the creation time. An automation that is not stored yet counts
  // as created now.
  const Time now = core_.clock.Now(), created = stored ? FromUnixMs(stored->created_at_ms()) : now;
  const auto next = [&](Time after) { return flow::NextFire(*spec.workflow, ScheduleRules(), created, after); };
  // Upcoming runs are given even when problems were found above.
  for (const int64_t at_ms : Upcoming(next, now)) response.add_next_runs_ms(at_ms);
  return response;
}

std::vector<api::AutomationVersion> Catalogue::ListVersions(const std::string& id) {
  const api::Automation automation = core_.RequireAutomation(id).automation;
  // Revision 0 means that no version was ever stored. The current text is then presented as the
  // only one, with its revision left at 0.
  if (automation.revision() > 0) return core_.store.changes.Versions(id);
  api::AutomationVersion only;
  only.set_automation_id(id);
  only.set_spec(SpecOf(automation));
  only.set_author(kAuthorBeforeVersions);
  only.set_created_at_ms(automation.created_at_ms());
  return {only};
}

api::Automation Catalogue::RestoreVersion(const std::string& id, uint32_t revision) {
  const auto lock = editor_.Lock();
  Edit edit = editor_.Begin(core_.RequireAutomation(id));
  api::Automation& automation = edit.record->automation;
  if (automation.proposal_state() == api::PROPOSAL_STATE_PENDING ||
      automation.proposal_state() == api::PROPOSAL_STATE_REJECTED) {
    throw Error(Code::kFailedPrecondition, "automation {} has a change waiting for review or is a rejected proposal",
                Quote(id));
  }
  const auto version = core_.store.changes.Version(id, revision);
  if (!version) throw NotFound("revision", std::to_string(revision));
  // Going back to the current revision changes nothing: no edit is applied, queued runs stay, and
  // the automatic approval is kept.
  if (revision != automation.revision()) {
    editor_.Restore(edit, *version);
    automation.set_auto_approved(false);
    core_.store.Apply(edit);
    editor_.SkipQueued(id, kChangedByUser);
  }
  // Taken from the edit's record, which serves both cases: changed, or just as it was loaded.
  return views_.Full(*edit.record);
}

void Catalogue::DeleteVersions(const std::string& id, const std::vector<uint32_t>& revisions) {
  const auto lock = editor_.Lock();
  const Record record = core_.RequireAutomation(id);
  const auto pending = PendingChange(core_.store, record);
  // All revisions are checked before any is deleted. With 5 as the current one, a request for 1, 2
  // and 5 throws and deletes none of them.
  for (const uint32_t revision : revisions) {
    if (revision == record.automation.revision()) {
      throw Error(Code::kFailedPrecondition, "revision {} is the current one", revision);
    }
    // Both sides of a pending change are held. While one from 3 to 4 waits, neither 3 nor 4 can
    // go.
    if (pending && (revision == pending->change.revision_before() || revision == pending->change.revision_after())) {
      throw Error(Code::kFailedPrecondition, "revision {} is used by a change waiting for review", revision);
    }
  }
  core_.store.changes.DeleteVersions(id, revisions);
}

api::SpaceAutomationSettings Catalogue::SpaceSettings(const std::string& workspace_id) {
  Require("workspace_id", workspace_id);
  api::SpaceAutomationSettings settings;
  settings.set_workspace_id(workspace_id);
  settings.set_ask_agent_automations(core_.store.automations.AskAgentAutomations(workspace_id));
  return settings;
}

api::SpaceAutomationSettings Catalogue::SetSpaceSettings(const Context& ctx,
                                                         const api::SpaceAutomationSettings& settings) {
  Require("workspace_id", settings.workspace_id());
  core_.RequirePlace(ctx, settings.workspace_id());
  const auto lock = editor_.Lock();
  core_.store.automations.SetAskAgentAutomations(settings.workspace_id(), settings.ask_agent_automations());
  // Read back under the lock, so the answer shows what this call stored. SpaceSettings takes no
  // lock itself and can be called here.
  return SpaceSettings(settings.workspace_id());
}

}  // namespace orvane::automations
