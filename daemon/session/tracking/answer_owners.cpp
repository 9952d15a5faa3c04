#include "session/tracking/answer_owners.h"

#include "base/collections.h"

namespace orvane::session {

void AnswerOwners::Record(const std::string& window_id, const std::string& answer_id) {
  auto state = state_.Lock();
  if (!state->owners.insert_or_assign(answer_id, window_id).second) return;
  state->order.push_back(answer_id);
  if (state->order.size() <= kRemembered) return;
  state->owners.erase(state->order.front());
  state->order.pop_front();
}

std::optional<std::string> AnswerOwners::Of(const std::string& answer_id) const {
  const auto state = state_.Lock();
  const auto found = state->owners.find(answer_id);
  if (found == state->owners.end()) return std::nullopt;
  return found->second;
}

}  // namespace orvane::session
