/*
 * Keeps the latest answers in a map by id, beside a queue of the same ids that tells which to
 * forget first. Record names an answer's window, Served adds what it used once its call has ended,
 * and Load replays the end of a journal through both. Of and ServedTo only look, and hand out
 * copies.
 */
#include "session/tracking/answer_owners.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace orvane::session {
namespace {

// The line must carry a usage.
agents::UsageDelta servedAnswer(const metering::JournalLine& line, Time ended) {
  const metering::TokenUsage& usage = *line.usage;
  return {.key = agents::MessagesAnswerKey(line.request, line.answer),
          .model = line.model,
          .input = usage.input_tokens,
          .output = usage.output_tokens,
          .cache_read = usage.cache_read,
          .cache_write = usage.cache_write,
          .cache_write_5m = usage.cache_write_5m,
          .cache_write_1h = usage.cache_write_1h,
          .messages = 1,
          .ts = ended,
          .answer_id = line.answer};
}

// When the call of a journal line ended: its line is stamped as it began.
std::optional<Time> endOf(const metering::JournalLine& line) {
  const std::optional<Time> began = ParseRfc3339(line.ts);
  if (!began) return std::nullopt;
  // A call stamped at 10 s that took 1500 ms ended at 11.5 s; a negative length counts as zero.
  return *began + std::chrono::milliseconds(std::max<int64_t>(line.ms, 0));
}

}  // namespace

// An id told again keeps its place in the queue, so map and queue hold the same ids, which
// ServedTo relies on. When full, a new id pushes out the front and not itself, as it stands at the
// back.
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

void AnswerOwners::Served(const metering::JournalLine& line, Time ended) {
  // A failed call adds no usage here, but Load has recorded its window by then, so Of still knows
  // it.
  if (line.window.empty() || line.answer.empty() || !line.Served()) return;
  Answer& answer = remember(*state_.Lock(), line.answer);
  answer.window_id = line.window;
  answer.served = servedAnswer(line, ended);
}

void AnswerOwners::Load(const Path& journal) {
  const auto failure = Try([&] {
    const std::optional<File> file = File::OpenRegular(journal, Links::kRefuse);
    if (!file) return;
    const uint64_t size = file->Size();
    // A journal of 10 MiB is read from 2 MiB on, one of up to 8 MiB from its start.
    const uint64_t from = size - std::min(size, kJournalTailBytes);
    const std::string text = file->ReadAt(from, size - from);
    std::string_view tail = text;
    if (from > 0) tail = Cut(tail, "\n").after;  // the first line is only the end of one
    for (const std::string_view line : Split(tail, "\n")) {
      if (line.find("\"answer\"") == std::string_view::npos) continue;
      const auto carried = json::DecodeLoosely<metering::JournalLine>(line);
      if (carried.window.empty() || carried.answer.empty()) continue;
      Record(carried.window, carried.answer);
      // Without a readable start time only the window is kept.
      if (const std::optional<Time> ended = endOf(carried)) Served(carried, *ended);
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
  // Goes by the queue, as the map has no order. Both ends of the span count: from 10 to 12 takes
  // answers that ended at 10 and at 12.
  for (const std::string& id : state->order) {
    const Answer& answer = state->answers.at(id);
    if (answer.window_id != window_id || !answer.served) continue;
    if (answer.served->ts >= from && answer.served->ts <= until) served.push_back(*answer.served);
  }
  return served;
}

}  // namespace orvane::session
