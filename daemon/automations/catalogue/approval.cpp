/*
 * Judges an automation by its proposal state and by the change that its current text came from.
 */
#include "automations/catalogue/approval.h"

namespace orvane::automations {

std::optional<Change> PendingChange(Store& store, const Record& record) {
  auto last = store.changes.Get(record.last_change_id);
  return last && last->change.state() == api::PROPOSAL_STATE_PENDING ? last : std::nullopt;
}

bool HoldsRejectedEdit(Store& store, const api::Automation& automation) {
  if (automation.enabled()) return false;
  uint32_t revision = automation.revision();
  // Follows restored changes back to the text's origin. If a rejected change at revision 5 brought
  // back revision 3, then 3 is examined next. A version that is gone ends the walk with false.
  while (const auto version = store.changes.Version(automation.id(), revision)) {
    const auto source = store.changes.Get(version->change_id());
    if (!source || source->change.state() != api::PROPOSAL_STATE_REJECTED) break;
    if (!source->change.restored()) return true;
    // The text that was brought back may be an earlier rejected edit.
    if (source->change.revision_before() >= revision) break;
    // The number falls with each step, so the loop must end.
    revision = source->change.revision_before();
  }
  return false;
}

bool Approved(Store& store, const api::Automation& automation) {
  // An automation that never was a proposal has the unspecified state and counts as approved.
  const api::ProposalState state = automation.proposal_state();
  return (state == api::PROPOSAL_STATE_UNSPECIFIED || state == api::PROPOSAL_STATE_APPROVED) &&
         !HoldsRejectedEdit(store, automation);
}

}  // namespace orvane::automations
