// What a tidy agent is shown. Pure functions.
#pragma once

#include "base/io.h"
#include "team/history/history.h"
#include "team/store/store.h"

namespace orvane::team {

inline constexpr size_t kTidyTranscriptBudgetBytes = 32 * KiB;

// The messages after `cursor`, with secrets masked: as many of the newest as the budget holds. Empty when there is
// none.
std::string SliceRedactedTranscript(const History& history, int64_t cursor);

std::string BuildTidyPrompt(const Employee& employee, std::string_view memory, const Strings& topics,
                            std::string_view transcript, Time now);

}  // namespace orvane::team
