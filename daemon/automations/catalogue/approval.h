// Whether the user stands behind an automation as it now is. Reads the store; any thread.
#pragma once

#include "automations/store/store.h"

namespace orvane::automations {

// The change that waits for the user's decision.
std::optional<Change> PendingChange(Store& store, const Record& record);

// The user rejected an agent's edit, its text is still the current one, and they have not switched it on since.
bool HoldsRejectedEdit(Store& store, const api::Automation& automation);

// Whether an agent, or another automation, may have it run. It need not be enabled.
bool Approved(Store& store, const api::Automation& automation);

}  // namespace orvane::automations
