#include "automations/changes/decisions.h"

#include "automations/catalogue/approval.h"
#include "automations/changes/agent_changes.h"

namespace orvane::automations {
namespace {

// A proposal from before changes were recorded has none.
api::ChangeKind kindOf(const Edit& edit) {
  return edit.changes.empty() ? api::CHANGE_KIND_CREATE : edit.changes.front().change.kind();
}

}  // namespace

std::optional<api::Automation> Decisions::Approve(const api::ApproveProposalRequest& request) {
  constexpr auto kApproved = api::PROPOSAL_STATE_APPROVED;
  const auto lock = editor_.Lock();
  Edit edit = decision(request.id(), request.change_id(), kApproved);
  if (kindOf(edit) == api::CHANGE_KIND_DELETE) {
    editor_.RemoveNow(request.id());
    editor_.NoteDecision(request.id(), kApproved, "deleted: the user approved the deletion");
    return std::nullopt;
  }
  SetEnabled(edit, request.enable());
  return commit(edit, kApproved,
                request.enable() ? "approved and enabled by the user" : "approved by the user, disabled");
}

api::Automation Decisions::Reject(const api::RejectProposalRequest& request) {
  const auto lock = editor_.Lock();
  Edit edit = decision(request.id(), request.change_id(), api::PROPOSAL_STATE_REJECTED);
  const bool restoring = kindOf(edit) == api::CHANGE_KIND_UPDATE && request.restore();
  if (restoring) restore(edit, edit.changes.front().change);
  const bool as_before = restoring || kindOf(edit) == api::CHANGE_KIND_DELETE;
  SetEnabled(edit, as_before && edit.changes.front().change.enabled_before());
  return commit(edit, api::PROPOSAL_STATE_REJECTED, "rejected by the user");
}

// An edit that holds the pending change, decided, and its automation, no longer pending.
Edit Decisions::decision(const std::string& id, const std::string& change_id, api::ProposalState state) {
  Edit edit = editor_.Begin(core_.RequireAutomation(id));
  api::Automation& automation = edit.record->automation;
  if (automation.proposal_state() != api::PROPOSAL_STATE_PENDING) {
    throw Error(Code::kFailedPrecondition, "automation {} is not a pending proposal", Quote(id));
  }
  const auto pending = PendingChange(core_.store, *edit.record);
  if (!change_id.empty() && (!pending || pending->change.id() != change_id)) {
    // Only a change of this automation that a newer one replaced means that the agent changed it again.
    const auto named = core_.store.changes.Get(change_id);
    if (!named || named->automation_id != id) {
      throw Error(Code::kNotFound, "automation {} has no change {}", Quote(id), Quote(change_id));
    }
    throw Error(Code::kFailedPrecondition, "the agent changed automation {} again: review the new change", Quote(id));
  }
  if (pending) Decide(edit.changes.emplace_back(*pending), state, edit.now_ms);
  if (kindOf(edit) == api::CHANGE_KIND_CREATE) {
    automation.set_proposal_state(state);
    edit.record->decided_at_ms = edit.now_ms;
  } else {
    automation.set_proposal_state(pending->change.proposal_state_before());
  }
  return edit;
}

void Decisions::restore(Edit& edit, api::AutomationChange& change) {
  const std::string& id = edit.record->automation.id();
  const auto version = core_.store.changes.Version(id, change.revision_before());
  if (!version) {
    throw Error(Code::kFailedPrecondition, "revision {} of automation {} was deleted", change.revision_before(),
                Quote(id));
  }
  editor_.Restore(edit, *version, change.id());
  change.set_restored(true);
}

api::Automation Decisions::commit(const Edit& edit, api::ProposalState state, std::string_view message) {
  const std::string& id = edit.record->automation.id();
  core_.store.Apply(edit);
  editor_.NoteDecision(id, state, message);
  return views_.Full(core_.RequireAutomation(id));
}

}  // namespace orvane::automations
