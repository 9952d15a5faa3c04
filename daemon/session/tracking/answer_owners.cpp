#include "session/tracking/answer_owners.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace orvane::session {
namespace {

// What a journal line says of whose answer it carried.
struct Carried {
  std::string window, answer;

  void Fields(json::Fields& field) {
    field("window", window);
    field("answer", answer);
  }
};

}  // namespace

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

void AnswerOwners::Load(const Path& journal) {
  const auto failure = Try([&] {
    const std::optional<File> file = File::OpenRegular(journal, Links::kRefuse);
    if (!file) return;
    const uint64_t size = file->Size();
    const uint64_t from = size - std::min(size, kJournalTailBytes);
    const std::string text = file->ReadAt(from, size - from);
    std::string_view tail = text;
    if (from > 0) tail = Cut(tail, "\n").after;  // the first line is only the end of one
    for (const std::string_view line : Split(tail, "\n")) {
      if (line.find("\"answer\"") == std::string_view::npos) continue;
      const auto carried = json::DecodeLoosely<Carried>(line);
      if (!carried.window.empty() && !carried.answer.empty()) Record(carried.window, carried.answer);
    }
  });
  if (failure) log::Warn("answer owners: журнал прокси не прочитан", "path", journal.native(), "err", *failure);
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
