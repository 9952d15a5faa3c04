/*
 * Rebuilds an employee's conversation from the segments' chat logs and answers searches and reads
 * from it. CollectHistory goes through the segments in order, and collectSegment joins streamed
 * pieces into whole messages with offsets on one common timeline. SearchHistory scores and ranks
 * these messages, while ReadHistory cuts a range out around an offset. Both collect anew on each
 * call, so no state is shared between calls.
 */
#include "team/history/history.h"

#include <set>

#include "team/history/segment_log.h"

namespace orvane::team {
namespace {

constexpr size_t kDefaultSearchLimit = 10, kDefaultReadBefore = 4, kDefaultReadAfter = 6, kMaxMessages = 50;
constexpr size_t kSnippetRadiusRunes = 160;

// Zero means "not given" and takes the fallback, so a caller cannot ask for none: 0 before gives
// 4, 3 gives 3 and 70 gives 50.
size_t bounded(size_t requested, size_t fallback) { return requested ? std::min(requested, kMaxMessages) : fallback; }

void collectSegment(const Path& log, int64_t base, int64_t end_size, History& history) {
  auto& messages = history.messages;
  // While this is not empty, the last message in the list is the reply with that id. Tool calls
  // and other events leave it alone, so "Re", a tool call and "d" still make "Red"; a user message
  // ends the reply, even a blank one.
  std::string reply_id;  // of the last message, while more of it may come
  ReadSegmentEvents(log, 0, end_size, [&](const chat::Entry& entry) {
    const int64_t offset = base + entry.offset, at_ms = entry.event.at_ms;
    history.latest_offset = std::max(history.latest_offset, offset);
    if (const auto* user = entry.event.As<chat::UserMessage>()) {
      reply_id.clear();
      if (!IsBlank(user->text)) messages.push_back({offset, at_ms, "user", user->text});
    } else if (const auto* piece = ReplyText(entry.event); piece && piece->withdrawn) {
      // Takes back the whole reply collected so far, including pieces from before a tool call.
      // Pieces that follow with the same id start a new message.
      if (!reply_id.empty() && reply_id == piece->message_id) messages.pop_back();
      reply_id.clear();
    } else if (piece && !piece->text.empty()) {
      // Pieces without an id are never joined, as an empty reply_id starts a new message each
      // time.
      if (reply_id.empty() || reply_id != piece->message_id) messages.push_back({.role = "assistant"});
      reply_id = piece->message_id;
      messages.back().text += piece->text;
      messages.back().offset = offset;
      if (at_ms > 0) messages.back().at_ms = at_ms;
    }
  });
}

struct Match {
  // Points into the collected History, which must stay alive and unchanged while matches are in
  // use.
  const HistoryMessage* message;
  size_t distinct_hits = 0, total_hits = 0;
  size_t first_position = SIZE_MAX;

  // Compared from left to right: for "green red", a text with both words once ranks above "red red
  // red", since two distinct hits beat one.
  auto rank() const { return std::tuple(distinct_hits, total_hits, message->at_ms, message->offset); }
};

Match score(const HistoryMessage& message, const std::set<std::string_view>& terms) {
  const std::string text = ToLower(message.text);
  Match match{&message};
  for (const std::string_view term : terms) {
    // Finds terms inside longer words too. The search goes on behind each hit, so hits do not
    // overlap: "aa" counts twice in "aaaa". A term that is missing yields npos, the largest value,
    // and so never lowers first_position.
    size_t position = text.find(term);
    match.distinct_hits += position != text.npos;
    match.first_position = std::min(match.first_position, position);
    for (; position != text.npos; position = text.find(term, position + term.size())) ++match.total_hits;
  }
  return match;
}

std::string makeSnippet(std::string_view text, size_t byte_position) {
  const std::u32string clean = ToRunes(CollapseSpaces(text));
  if (clean.size() <= 2 * kSnippetRadiusRunes) return FromRunes(clean);
  // The byte position is turned into a rune position in the collapsed text. With a hit behind 200
  // of 405 runes, middle is 200 and the snippet covers 40 to 360, with an ellipsis on both sides.
  // Taking the smaller value off below keeps start from wrapping under zero.
  const size_t middle = RuneCount(CollapseSpaces(FirstBytes(text, byte_position)));
  const size_t start = middle - std::min(middle, kSnippetRadiusRunes), end = middle + kSnippetRadiusRunes;
  return fmt::format("{}{}{}", start > 0 ? "…" : "", FromRunes(clean.substr(start, end - start)),
                     end < clean.size() ? "…" : "");
}

// A HistoryHit or a HistoryLine, but for its text.
template <class Result>
Result& place(std::vector<Result>& results, const HistoryMessage& message) {
  Result& result = results.emplace_back();
  result.set_offset(message.offset);
  result.set_at_ms(message.at_ms);
  result.set_role(std::string(message.role));
  return result;
}

}  // namespace

History CollectHistory(const Path& data_dir, const Segments& segments, LogPathOf log_path) {
  History history;
  for (size_t i = 0; i < segments.size(); ++i) {
    const int64_t base = Base(segments, i), end_size = segments[i].end_size;
    // A closed segment counts up to its end even when its log cannot be read.
    if (!segments[i].open()) history.latest_offset = std::max(history.latest_offset, base + end_size);
    // A failure ends this segment alone; messages gathered before it stay.
    Try([&] { collectSegment(log_path(data_dir, segments[i]), base, end_size, history); });
  }
  // Trimmed only after joining, because spaces at the edges of a piece may separate words.
  for (HistoryMessage& message : history.messages) message.text = Trimmed(message.text);
  return history;
}

std::vector<api::HistoryHit> SearchHistory(const Path& data_dir, const Segments& segments, std::string_view query,
                                           uint32_t limit) {
  // The terms are views into this string, so it has to outlive them.
  const std::string lower_query = ToLower(query);
  const auto words = Words(lower_query);
  // The set drops repeated words, so "green Red red" has two terms.
  const std::set terms(words.begin(), words.end());
  if (terms.empty()) return {};

  const History history = CollectHistory(data_dir, segments);
  std::vector<Match> matches;
  for (const HistoryMessage& message : history.messages) {
    if (const Match match = score(message, terms); match.distinct_hits > 0) matches.push_back(match);
  }
  const size_t count = std::min(matches.size(), bounded(limit, kDefaultSearchLimit));
  std::ranges::partial_sort(matches, matches.begin() + count, std::greater(), &Match::rank);

  std::vector<api::HistoryHit> hits;
  for (const Match& match : std::span(matches).first(count)) {
    place(hits, *match.message).set_snippet(makeSnippet(match.message->text, match.first_position));
  }
  return hits;
}

std::vector<api::HistoryLine> ReadHistory(const Path& data_dir, const Segments& segments, int64_t offset,
                                          uint32_t before, uint32_t after) {
  const auto messages = CollectHistory(data_dir, segments).messages;
  size_t anchor = 0;
  while (anchor + 1 < messages.size() && messages[anchor].offset < offset) ++anchor;
  const size_t start = anchor - std::min(anchor, bounded(before, kDefaultReadBefore));
  const size_t end = std::min(messages.size(), anchor + bounded(after, kDefaultReadAfter) + 1);

  std::vector<api::HistoryLine> lines;
  for (size_t i = start; i < end; ++i) place(lines, messages[i]).set_text(messages[i].text);
  return lines;
}

}  // namespace orvane::team
