/*
 * Builds the changes that writers make to an automation and carries out its removal. Revising and
 * restoring only alter the Edit in memory: the record gets its new text and revision, and the
 * matching versions are added beside it. Removal goes to the store at once. Specs are read through
 * the shared cache, so comparing an old text with a new one seldom means parsing either again.
 */
#include "automations/catalogue/editor.h"

#include "automations/catalogue/validation.h"
#include "base/collections.h"

namespace orvane::automations {
namespace {

// The names of the automations that it runs after.
Strings followed(const Spec& spec) {
  // Names come back trimmed because they are looked up among trimmed names. A spec that does not
  // load follows nothing.
  Strings names;
  if (!spec.workflow) return names;
  for (const api::Trigger& trigger : spec.workflow->triggers()) {
    if (trigger.has_after()) names.push_back(Trimmed(trigger.after().automation()));
  }
  return names;
}

// Raises the revision before copying it into the version, so that the record and its newest
// version carry the same number and text.
void bump(Edit& edit, const std::string& spec, const std::string& author, const std::string& change_id) {
  api::Automation& automation = edit.record->automation;
  automation.set_spec(spec);
  automation.set_revision(automation.revision() + 1);
  api::AutomationVersion& version = edit.versions.emplace_back();
  version.set_automation_id(automation.id());
  version.set_revision(automation.revision());
  version.set_spec(spec);
  version.set_author(author);
  version.set_change_id(change_id);
  version.set_created_at_ms(edit.now_ms);
}

}  // namespace

void Editor::Revise(Edit& edit, const std::string& before, const std::string& spec, const std::string& author,
                    const std::string& change_id) {
  if (!before.empty()) {
    // Revision 0 means that the old text was never kept as a version. It is stored first, so a
    // first edit adds two: the old text as revision 1 and the new one as 2.
    if (edit.record->automation.revision() == 0) bump(edit, before, kAuthorBeforeVersions, "");
    if (!SameTriggers(*core_.specs.Load(before), *core_.specs.Load(spec))) edit.record->last_scheduled_ms = edit.now_ms;
  }
  bump(edit, spec, author, change_id);
}

void Editor::Restore(Edit& edit, const api::AutomationVersion& version, const std::string& change_id) {
  // The check comes first, so a version that is no longer valid throws before the edit is touched.
  const flow::Simple summary = CheckedSummary(*core_.specs.Load(version.spec()));
  api::Automation& automation = edit.record->automation;
  Revise(edit, SpecOf(automation), version.spec(), fmt::format("restored from {}", version.revision()), change_id);
  Fill(automation, summary);
}

void Editor::RemoveNow(const std::string& automation_id, std::optional<Answer> answer) {
  runs_.CancelAutomation(automation_id);
  // The history has to be read before the delete, which takes the runs out of the store; the
  // cleanup afterwards works from this copy.
  auto history = core_.store.runs.TopLevelOf(automation_id);
  core_.store.Apply({.delete_id = automation_id, .answer = std::move(answer), .now_ms = core_.clock.NowMs()});
  runs_.CleanupNodeRuns(std::move(history));
}

void Editor::NoteDecision(const std::string& automation_id, api::ProposalState state, std::string_view message) {
  log::TryOrWarn([&] { core_.store.requests.RedeliverDecision(automation_id, state, message); },
                 "automations: решение по предложению не поставлено окну", "automation", automation_id);
}

void Editor::CheckAfter(const std::string& workspace_id, const std::string& own_id, const Spec& spec) {
  const Strings targets = followed(spec);
  if (targets.empty()) return;
  std::map<std::string, SpecRef> others;
  for (const Record& record : core_.store.automations.InSpace(workspace_id)) {
    const api::Automation& other = record.automation;
    // The automation itself is left out, so one that names itself is told that no such automation
    // exists. A rejected proposal cannot be followed either.
    if (other.id() == own_id || other.proposal_state() == api::PROPOSAL_STATE_REJECTED) continue;
    others[Trimmed(other.name())] = core_.specs.Of(other);
  }
  // A target was found, so the workflow is known to have loaded.
  const std::string own_name = Trimmed(spec.workflow->name());
  for (const std::string& target : targets) {
    const SpecRef other = ValueOr(others, target);
    if (!other) throw Error(Code::kInvalidArgument, "after: no automation named {} in this Space", Quote(target));
    if (Has(followed(*other), own_name)) {
      throw Error(Code::kInvalidArgument, "after: {} already runs after {} — that would be a loop", Quote(target),
                  Quote(own_name));
    }
  }
}

void SetEnabled(Edit& edit, bool enabled) {
  edit.record->automation.set_enabled(enabled);
  if (enabled) edit.record->last_scheduled_ms = edit.now_ms;
}

}  // namespace orvane::automations
