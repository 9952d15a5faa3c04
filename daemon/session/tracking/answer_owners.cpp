#include "session/tracking/answer_owners.h"

#include "base/collections.h"

namespace orvane::session {

AnswerOwners::Answer& AnswerOwners::remember(State& state, const std::string& answer_id) {
  const auto [place, is_new] = state.answers.try_emplace(answer_id);
  if (!is_new) return place->second;
  state.order.push_back(answer_id);
  if (state.order.size() > kRemembered) {
    state.answers.erase(state.order.front());
    state.order.pop_front();
  }
  return place->second;
}

void AnswerOwners::Record(const std::string& window_id, const std::string& answer_id) {
  remember(*state_.Lock(), answer_id).window_id = window_id;
}

void AnswerOwners::Served(const std::string& window_id, const agents::UsageDelta& served) {
  Answer& answer = remember(*state_.Lock(), served.answer_id);
  answer.window_id = window_id;
  answer.served = served;
}

std::optional<std::string> AnswerOwners::Of(const std::string& answer_id) const {
  const auto state = state_.Lock();
  const auto found = state->answers.find(answer_id);
  if (found == state->answers.end()) return std::nullopt;
  return found->second.window_id;
}

std::vector<agents::UsageDelta> AnswerOwners::ServedTo(const std::string& window_id, Time from, Time until) const {
  const auto state = state_.Lock();
  std::vector<agents::UsageDelta> served;
  for (const std::string& id : state->order) {
    const Answer& answer = state->answers.at(id);
    if (answer.window_id != window_id || !answer.served) continue;
    if (answer.served->ts >= from && answer.served->ts <= until) served.push_back(*answer.served);
  }
  return served;
}

}  // namespace orvane::session
