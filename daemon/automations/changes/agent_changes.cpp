/*
 * Turns an agent's request into a change on record plus an edit of the automation it concerns,
 * then stores both in one step. Apply routes by kind: a creation goes to propose, the other kinds
 * to edit, which settles on an update, a deletion or the withdrawal of a waiting proposal. The
 * Editor's lock is held from the approval decision until the result is stored, so limits and
 * revisions cannot shift in between. Changes start out pending and are decided on the spot when no
 * approval is needed. Refusals are thrown before anything is written.
 */
#include "automations/changes/agent_changes.h"

#include "automations/catalogue/approval.h"
#include "automations/catalogue/validation.h"
#include "automations/changes/auto_approval.h"

namespace orvane::automations {
namespace {

// Counted per node, session and Space: with five waiting, the sixth is refused.
constexpr int kMaxPendingPerSession = 5;

constexpr auto kPending = api::PROPOSAL_STATE_PENDING, kApproved = api::PROPOSAL_STATE_APPROVED,
               kRejected = api::PROPOSAL_STATE_REJECTED;

constexpr char kTurnedOn[] = "turned on: it only reads, so it needs no approval; the user can turn it off in Orvane";
constexpr char kEditedAtOnce[] = "edited: it only reads, so the edit needs no approval; it stays as it was (on or off)";
constexpr char kDeletedAtOnce[] = "deleted: an agent automation the user never edited needs no approval to delete";
constexpr char kWithdrawn[] = "withdrawn by agent: the proposal was never approved";

// An agent made it, it was switched on without the user, and the user has not changed its text since.
bool agentOwned(const api::Automation& automation) {
  // Both flags are needed: awaitUser clears auto_approved, so once an automation has had to wait
  // for the user it no longer counts as the agent's own, even after approval.
  return automation.auto_approved() && automation.proposal_state() == kApproved;
}

// Clearing auto_approved here is what makes later edits and deletions by the agent wait as well.
void awaitUser(api::Automation& automation) {
  automation.set_proposal_state(kPending);
  automation.set_enabled(false);
  automation.set_auto_approved(false);
}

// Into an Automation or an AutomationChange.
void sign(auto& target, const Proposer& by, int64_t now_ms) {
  target.set_proposed_by(by.label);
  target.set_proposed_by_session_id(by.session_id);
  target.set_proposed_by_node_id(RunNodeID(by.node_id));
  target.set_proposed_at_ms(now_ms);
}

// Works on a copy, since the request is const. A request that wants no answer gives nullopt, and
// then none is stored.
std::optional<Answer> answerTo(const ChangeRequest& request, const std::string& automation_id, api::ProposalState state,
                               std::string_view message) {
  std::optional<Answer> answer = request.answer;
  if (!answer) return answer;
  answer->ack.set_automation_id(automation_id);
  answer->ack.set_state(state);
  answer->ack.set_message(std::string(message));
  return answer;
}

// The fields of a new automation. Without a spec an agent chooses neither a model nor tools.
flow::Simple proposedFields(const ChangeRequest& request, const Spec* spec) {
  // A spec wins when both it and fields are given.
  if (spec) return CheckedSummary(*spec);
  const api::Automation& fields = *request.fields;
  return {.name = Trimmed(fields.name()),
          .agent = fields.agent(),
          .prompt = fields.prompt(),
          .schedule = fields.has_schedule() ? std::optional(fields.schedule()) : std::nullopt,
          .mode = fields.mode() ? fields.mode() : api::AUTOMATION_MODE_READ_ONLY};
}

// Merges loose fields into the current spec. An empty field means "leave as it is", so a request
// with just a prompt keeps the name, agent, model, schedule and mode. It follows that fields can
// replace a schedule but not remove one; that takes a whole spec.
std::string editedSpec(const ChangeRequest& request, const api::Automation& automation) {
  if (!request.spec.empty()) return request.spec;
  if (!request.fields) throw Error(Code::kInvalidArgument, "spec or fields to change are required");
  const api::Automation& fields = *request.fields;
  flow::Simple simple = SimpleOf(automation);
  simple.name = FirstNonEmpty({Trim(fields.name()), simple.name});
  simple.agent = FirstNonEmpty({fields.agent(), simple.agent});
  simple.model = FirstNonEmpty({fields.model(), simple.model});
  simple.effort = FirstNonEmpty({fields.effort(), simple.effort});
  simple.prompt = FirstNonEmpty({fields.prompt(), simple.prompt});
  if (fields.has_schedule()) simple.schedule = fields.schedule();
  if (fields.mode()) simple.mode = fields.mode();
  return PatchSpec(SpecOf(automation), simple);
}

// The user then sees one change, from what they last approved.
void supersede(Change& older, Change& newer, int64_t now_ms) {
  // Example: an automation that is on at revision 1 gets an edit (1 to 2, switched off) and then
  // another (2 to 3). The newer change takes over "before: 1, on" and so spans 1 to 3; without
  // this, its state before would be the switched-off one of the first edit. An edit of a pending
  // creation stays a creation for the same reason.
  newer.change.set_kind(older.change.kind());
  newer.change.set_revision_before(older.change.revision_before());
  newer.change.set_enabled_before(older.change.enabled_before());
  newer.change.set_proposal_state_before(older.change.proposal_state_before());
  Decide(older, kRejected, now_ms, "superseded by a newer edit");
}

// The change added last becomes the automation's last change, so a superseded one is put into
// edit.changes directly instead of through here.
void addChange(Edit& edit, Change change) {
  edit.record->last_change_id = change.change.id();
  edit.changes.push_back(std::move(change));
}

}  // namespace

// Alters the change in memory; it reaches the store with the Edit that holds it.
void Decide(Change& change, api::ProposalState state, int64_t now_ms, std::string_view message) {
  change.change.set_state(state);
  change.change.set_decided_at_ms(now_ms);
  change.change.set_message(std::string(message));
}

api::Automation AgentChanges::Apply(const Context& ctx, const ChangeRequest& request) {
  // A request without a kind counts as a creation.
  switch (request.kind) {
    case api::CHANGE_KIND_UNSPECIFIED:
    case api::CHANGE_KIND_CREATE:
      return propose(ctx, request);
    case api::CHANGE_KIND_UPDATE:
    case api::CHANGE_KIND_DELETE:
      return edit(ctx, request);
    default:
      throw Error(Code::kInvalidArgument, "change kind {} is not supported", EnumText(request.kind));
  }
}

// Parsing and validation come first, outside the lock, as they depend on the request more than on
// the catalogue. What follows the lock decides, in this order, whether approval is needed, whether
// the session may still add to the waiting ones, and what is stored.
api::Automation AgentChanges::propose(const Context& ctx, const ChangeRequest& request) {
  if (!request.fields) Require("automation", request.spec);
  // The Space named in the request goes before the one inside the fields.
  const std::string space = FirstNonEmpty({request.workspace_id, request.fields ? request.fields->workspace_id() : ""});
  Require("workspace_id", space);
  checkNode(ctx, request.by, space);

  SpecRef spec = request.spec.empty() ? nullptr : core_.specs.Load(request.spec);
  Record record;
  Fill(record.automation, proposedFields(request, spec.get()));
  ValidateFields(record.automation, spec && spec->multi_step());
  // Proposed from fields, the automation has no spec text yet; it is derived once the fields are
  // filled in and validated.
  if (!spec) spec = core_.specs.Of(record.automation);
  editor_.CheckAfter(space, "", *spec);

  const auto lock = editor_.Lock();
  // The empty id leaves nobody out of the count, as the newcomer is not in the catalogue yet.
  const std::string reason = AutoApprove(core_, code_host_, space, *spec, "");
  // The limit concerns waiting proposals, so one that is switched on at once passes even when five
  // are waiting.
  if (!reason.empty()) checkLimit(request.by, space);

  Edit edit = editor_.Begin(std::move(record));
  api::Automation& automation = edit.record->automation;
  // The id and Space have to be set before newChange, which copies them into the change.
  automation.set_id(core_.new_id());
  automation.set_workspace_id(space);
  automation.set_created_at_ms(edit.now_ms);
  sign(automation, request.by, edit.now_ms);
  Change change = newChange(request.by, api::CHANGE_KIND_CREATE, automation, edit.now_ms);
  editor_.Revise(edit, "", spec->text, request.by.label, change.change.id());
  // Read after Revise, which gives the automation its new revision.
  change.change.set_revision_after(automation.revision());
  addChange(edit, std::move(change));
  if (!reason.empty()) {
    awaitUser(automation);
    return announce(commit(edit, request, kPending, "disabled until the user approves it in Orvane: " + reason));
  }
  SetEnabled(edit, true);
  automation.set_auto_approved(true);
  automation.set_proposal_state(kApproved);
  edit.record->decided_at_ms = edit.now_ms;
  // The change was moved into the edit by addChange, so it is decided there.
  Decide(edit.changes.back(), kApproved, edit.now_ms, kTurnedOn);
  return announce(commit(edit, request, kApproved, kTurnedOn));
}

api::Automation AgentChanges::edit(const Context& ctx, const ChangeRequest& request) {
  Require("automation_id", request.automation_id);
  // Taken before the record is read, so that the revision compared below is still the current one
  // when the edit is stored.
  const auto lock = editor_.Lock();
  const Record record = core_.RequireAutomation(request.automation_id);
  const api::Automation& automation = record.automation;
  const std::string id = Quote(automation.id());
  if (!request.workspace_id.empty() && request.workspace_id != automation.workspace_id()) {
    throw Error(Code::kPermissionDenied, "automation {} belongs to another Space", id);
  }
  checkNode(ctx, request.by, automation.workspace_id());
  // Rejection is final for agents, and this also covers proposals they withdrew themselves.
  if (automation.proposal_state() == kRejected) {
    throw Error(Code::kFailedPrecondition, "automation {} is a rejected proposal: propose a new one", id);
  }
  // Keeps an agent from overwriting what it has not seen: a request based on revision 2 fails once
  // the automation is at revision 3.
  if (request.base_revision != automation.revision()) {
    throw Error(Code::kFailedPrecondition,
                "automation {} changed: it is at revision {}, the request is based on {} — read it again", id,
                automation.revision(), request.base_revision);
  }
  const std::optional<Change> pending = pendingOf(record);
  // A deletion depends on what is pending: a waiting creation is withdrawn, a waiting deletion is
  // merely acknowledged and a waiting edit is an error. With nothing pending, editDelete decides.
  const api::Automation view = request.kind == api::CHANGE_KIND_UPDATE ? editUpdate(request, record, pending)
                               : pending                               ? deleteWhilePending(request, record, *pending)
                                                                       : editDelete(request, record);
  // Reached when the change was accepted; a refusal has thrown by now and leaves the queue alone.
  editor_.SkipQueued(automation.id(), kChangedByAgent);
  return view;
}

// Makes a new revision right away, whether or not the user has to approve it. Waiting edits are
// thus already the automation's current text, and it is being switched off that keeps them from
// running.
api::Automation AgentChanges::editUpdate(const ChangeRequest& request, const Record& record,
                                         std::optional<Change> pending) {
  const api::Automation& before = record.automation;
  if (pending && pending->change.kind() == api::CHANGE_KIND_DELETE) {
    throw Error(Code::kFailedPrecondition, "automation {} is waiting for the user to confirm its deletion",
                Quote(before.id()));
  }
  const SpecRef spec = core_.specs.Load(editedSpec(request, before));
  const flow::Simple summary = CheckedSummary(*spec);
  editor_.CheckAfter(before.workspace_id(), before.id(), *spec);
  const std::string old_spec = SpecOf(before);
  // Compared with the current text, which may itself be a waiting edit. Blank space at either end
  // does not count as a change.
  if (Trim(spec->text) == Trim(old_spec)) {
    throw Error(Code::kInvalidArgument, "no changes: the spec is the same as revision {}", before.revision());
  }
  // With full access no text is harmless, whatever tools it names.
  const bool at_once = agentOwned(before) && !before.full_access() &&
                       AutoApprove(core_, code_host_, before.workspace_id(), *spec, before.id()).empty();
  // An edit on top of a pending change takes that one's place, so the number waiting does not
  // grow.
  if (!pending && !at_once) checkLimit(request.by, before.workspace_id());

  Edit edit = editor_.Begin(record);
  api::Automation& automation = edit.record->automation;
  Change change = newChange(request.by, api::CHANGE_KIND_UPDATE, before, edit.now_ms);
  editor_.Revise(edit, old_spec, spec->text, request.by.label, change.change.id());
  Fill(automation, summary);
  // Revise has just raised the revision by one, so the one before it is the base of this edit.
  change.change.set_revision_before(automation.revision() - 1);
  change.change.set_revision_after(automation.revision());
  // Has to follow the two lines above, since it replaces revision_before with that of the older
  // change. The older one goes into the edit too, so that its rejection is stored together with
  // its successor.
  if (pending) supersede(edit.changes.emplace_back(*pending), change, edit.now_ms);
  addChange(edit, std::move(change));
  if (at_once) {
    Decide(edit.changes.back(), kApproved, edit.now_ms, kEditedAtOnce);
    // Neither switched on nor off, and not announced, because there is nothing for the user to
    // decide.
    return commit(edit, request, kApproved, kEditedAtOnce);
  }
  awaitUser(automation);
  return announce(commit(edit, request, kPending, "edited and disabled until the user approves the edit in Orvane"));
}

api::Automation AgentChanges::editDelete(const ChangeRequest& request, const Record& record) {
  const api::Automation& automation = record.automation;
  // Where the Space asks about agent automations, even the agent's own ones wait for the user.
  if (agentOwned(automation) && !core_.store.automations.AskAgentAutomations(automation.workspace_id())) {
    // No commit follows on this path, so the answer is handed over with the removal.
    editor_.RemoveNow(automation.id(), answerTo(request, automation.id(), kApproved, kDeletedAtOnce));
    // The stored record is gone by now; the caller gets a view of the copy, shown as switched off.
    Record gone = record;
    gone.automation.set_enabled(false);
    return views_.Full(gone);
  }
  checkLimit(request.by, automation.workspace_id());
  Edit edit = editor_.Begin(record);
  addChange(edit, newChange(request.by, api::CHANGE_KIND_DELETE, automation, edit.now_ms));
  awaitUser(edit.record->automation);
  return announce(commit(edit, request, kPending, "disabled; deleted when the user approves"));
}

// The pending change is a deletion, an edit or, past both checks, a creation that the agent takes
// back.
api::Automation AgentChanges::deleteWhilePending(const ChangeRequest& request, const Record& record, Change pending) {
  if (pending.change.kind() == api::CHANGE_KIND_UPDATE) {
    throw Error(Code::kFailedPrecondition, "automation {} has an edit waiting for the user's review",
                Quote(record.automation.id()));
  }
  Edit edit = editor_.Begin(record);
  // Asking twice is not an error. The edit carries no new change, just the answer, and the first
  // request keeps waiting.
  if (pending.change.kind() == api::CHANGE_KIND_DELETE) {
    return commit(edit, request, kPending, "deletion is already waiting for the user");
  }
  Decide(pending, kRejected, edit.now_ms, kWithdrawn);
  // Added again under its own id, so that the decision on it is stored.
  addChange(edit, std::move(pending));
  edit.record->automation.set_proposal_state(kRejected);
  edit.record->decided_at_ms = edit.now_ms;
  SetEnabled(edit, false);
  // The answer says approved because the agent's request to delete was carried out, while the
  // proposal itself ends up rejected and stays in the catalogue.
  return commit(edit, request, kApproved, kWithdrawn);
}

// A proposal from before changes were recorded gets the change that it would have had.
std::optional<Change> AgentChanges::pendingOf(const Record& record) {
  const api::Automation& automation = record.automation;
  auto pending = PendingChange(core_.store, record);
  if (pending || automation.proposal_state() != kPending) return pending;
  // Rebuilt from the automation's own fields and dated with the original proposal time. It gets a
  // fresh id on each call and is stored once an edit includes it.
  const Proposer by{automation.proposed_by(), automation.proposed_by_node_id(), automation.proposed_by_session_id()};
  return newChange(by, api::CHANGE_KIND_CREATE, automation, automation.proposed_at_ms());
}

void AgentChanges::checkNode(const Context& ctx, const Proposer& by, const std::string& workspace_id) {
  const Place place = core_.RequirePlace(ctx, workspace_id);
  // The place is looked up even when the proposer need not be on its node, so a failing lookup
  // refuses the request in either case.
  if (by.must_serve_space && RunNodeID(by.node_id) != place.node_id) {
    throw Error(Code::kPermissionDenied, "Space {} is not served by node {}", Quote(workspace_id), Quote(by.node_id));
  }
}

// Call it under the lock and before the new change is stored, as it counts what is waiting
// already.
void AgentChanges::checkLimit(const Proposer& by, const std::string& workspace_id) {
  const int waiting = core_.store.changes.PendingChangesBy(RunNodeID(by.node_id), by.session_id, workspace_id);
  if (waiting < kMaxPendingPerSession) return;
  throw Error(Code::kResourceExhausted, "too many pending proposals: {} are waiting for the user's review", waiting);
}

Change AgentChanges::newChange(const Proposer& by, api::ChangeKind kind, const api::Automation& automation,
                               int64_t now_ms) {
  api::AutomationChange change;
  change.set_id(core_.new_id());
  change.set_kind(kind);
  change.set_state(kPending);
  sign(change, by, now_ms);
  // A creation has no earlier state, so its "before" fields stay unset. For the others they hold
  // what a rejection may have to go back to.
  if (kind != api::CHANGE_KIND_CREATE) {
    change.set_revision_before(automation.revision());
    change.set_enabled_before(automation.enabled());
    change.set_proposal_state_before(automation.proposal_state());
  }
  return {std::move(change), automation.id(), automation.workspace_id()};
}

api::Automation AgentChanges::commit(Edit& edit, const ChangeRequest& request, api::ProposalState state,
                                     std::string_view message) {
  // Part of the same edit, so the answer is stored along with the change it reports.
  edit.answer = answerTo(request, edit.record->automation.id(), state, message);
  core_.store.Apply(edit);
  return views_.Full(*edit.record);
}

api::Automation AgentChanges::announce(api::Automation view) {
  api::AutomationProposedEvent event;
  *event.mutable_automation() = view;
  // Runs after the change is stored, but still inside the lock that propose or edit holds.
  if (on_proposed_) on_proposed_(event);
  return view;
}

}  // namespace orvane::automations
