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

void AnswerOwners::Record(const std::string& window_id, const std::string& answer_id) {
  auto state = state_.Lock();
  if (!state->owners.insert_or_assign(answer_id, window_id).second) return;
  state->order.push_back(answer_id);
  if (state->order.size() <= kRemembered) return;
  state->owners.erase(state->order.front());
  state->order.pop_front();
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
  const auto found = state->owners.find(answer_id);
  if (found == state->owners.end()) return std::nullopt;
  return found->second;
}

}  // namespace orvane::session
