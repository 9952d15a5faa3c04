/*
 * Groups turns into exchanges, each a user's message with what followed it, and renders an
 * exchange as Markdown at a chosen level of detail. The full form keeps the replies and folds long
 * runs of tool calls, while the shorter ones go through Outline, which keeps the last reply and
 * the calls. Exchanges hold pointers into the vector given to ExchangesOf, so it must outlive them
 * and stay unchanged.
 */
#include "agents/digest/exchange.h"

#include <span>
#include <utility>

#include "agents/digest/text.h"
#include "base/collections.h"

namespace orvane::agents {
namespace {

constexpr size_t kShortLines = 3, kShortLineRunes = 240, kOneLineRunes = 140;
// A run is folded from nine calls on: the first three and the last two are shown, and the four
// between are counted. The limit must stay above head plus tail, or the middle's size would wrap
// around.
constexpr size_t kLongestToolRun = 8, kRunHead = 3, kRunTail = 2;

using enum Turn::Role;
using Calls = std::span<const Turn* const>;

// "Read×3, Bash×1"
std::string toolCounts(Calls calls) {
  using Count = std::pair<std::string_view, size_t>;
  // A list rather than a map, to keep the order of first use. The stable sort then leaves tools
  // with equal counts in that order, so Bash, Read, Edit, Read gives "Read×2, Bash×1, Edit×1".
  std::vector<Count> counts;
  for (const Turn* call : calls) {
    Count* count = FindIf(counts, [&](const Count& count) { return count.first == call->tool; });
    // A tool not seen before starts at 0 and is raised to 1 by the same increment.
    ++(count ? *count : counts.emplace_back(call->tool, 0)).second;
  }
  std::ranges::stable_sort(counts, std::greater(), &Count::second);
  Strings pieces;
  for (const auto& [tool, count] : counts) pieces.push_back(fmt::format("{}×{}", tool, count));
  return Join(pieces, ", ");
}

std::string callLines(Calls calls) {
  std::string text;
  for (const Turn* call : calls) text += "→ " + call->text + "\n";
  return text;
}

std::string toolRun(Calls calls) {
  if (calls.empty()) return "";
  if (calls.size() <= kLongestToolRun) return callLines(calls) + "\n";
  const Calls middle = calls.subspan(kRunHead, calls.size() - kRunHead - kRunTail);
  return fmt::format("{}→ … {} more tool calls: {}\n{}\n", callLines(calls.first(kRunHead)), middle.size(),
                     toolCounts(middle), callLines(calls.last(kRunTail)));
}

// What the shorter forms keep of the agent's part.
struct Outline {
  explicit Outline(const Exchange& exchange) {
    for (const Turn* item : exchange.items) {
      // Each reply overwrites the one before, so the last one stays. Reports from other agents are
      // neither replies nor calls, and so are missing from the shorter forms.
      if (item->role == kAssistant) last_reply = item->text;
      if (item->role == kTool) calls.push_back(item);
    }
  }

  std::string_view last_reply;
  std::vector<const Turn*> calls;
};

std::string full(const Exchange& exchange) {
  std::string text = fmt::format(
      "### {}. User\n\n{}\n\n", exchange.number,
      FirstNonEmpty({DemoteHeadings(exchange.user), "_(no user message: the agent continued on its own)_"}));
  if (!exchange.items.empty()) text += "**Agent:**\n\n";
  // Gathers neighbouring calls, so that they are folded as one run. Any other item ends it.
  std::vector<const Turn*> run;
  for (const Turn* item : exchange.items) {
    if (item->role == kTool) {
      run.push_back(item);
    } else {
      // The exchange empties `run` for the calls after this text. The calls before it are written
      // first, as they happened.
      text += toolRun(std::exchange(run, {})) + DemoteHeadings(item->text) + "\n\n";
    }
  }
  // Calls at the very end have no text after them to write them out.
  return text + toolRun(run);
}

std::string shortened(const Exchange& exchange) {
  const auto start_of = [](std::string_view text) { return FirstLines(text, kShortLines, kShortLineRunes) + "\n\n"; };
  const auto [last_reply, calls] = Outline(exchange);
  std::string text = fmt::format("### {}. User (shortened)\n\n", exchange.number);
  if (!exchange.user.empty()) text += start_of(exchange.user);
  if (!last_reply.empty()) text += "**Agent (last reply, shortened):** " + start_of(last_reply);
  // Counts the calls of the whole exchange, not of one run.
  if (!calls.empty()) text += fmt::format("→ {} tool calls: {}\n\n", calls.size(), toolCounts(calls));
  return text;
}

std::string oneLine(const Exchange& exchange) {
  const auto start_of = [](std::string_view text, std::string_view otherwise) {
    return FirstNonEmpty({CapRunes(FirstLine(text), kOneLineRunes), otherwise});
  };
  const auto [last_reply, calls] = Outline(exchange);
  return fmt::format("- **{}.** {} → {}{}\n", exchange.number, start_of(exchange.user, "(agent continued)"),
                     start_of(last_reply, "(no text reply)"),
                     calls.empty() ? "" : fmt::format(" [{} tool calls]", calls.size()));
}

}  // namespace

std::string Exchange::Render(Detail detail) const {
  // Returns before the note is made, so an omitted exchange does not show its compaction either.
  if (detail == Detail::kOmitted) return "";
  const std::string note =
      compacted ? "_— the agent compacted its context here; earlier exchanges are covered by the summary above —_\n\n"
                : "";
  return note + (detail == Detail::kFull        ? full(*this)
                 : detail == Detail::kShortened ? shortened(*this)
                                                : oneLine(*this));
}

// An exchange starts at a user's message, at the first turn, and after a compaction. For example,
// user, tool, compact, assistant gives two: the first with the tool call, the second marked as
// compacted, with no user text and the reply.
std::vector<Exchange> ExchangesOf(const std::vector<Turn>& turns) {
  std::vector<Exchange> exchanges;
  bool compacted = false;
  for (const Turn& turn : turns) {
    if (turn.role == kCompact) {
      // Remembered until the next turn that is not a mark. Several marks in a row count as one,
      // and a mark at the end leaves no trace.
      compacted = true;
      continue;
    }
    if (turn.role == kUser || exchanges.empty() || compacted) {
      // Numbers start at 1, as the size is read before the new element is in. Taking the flag also
      // resets it, so just one exchange carries the note.
      exchanges.push_back({.number = exchanges.size() + 1, .compacted = std::exchange(compacted, false)});
    }
    if (turn.role == kUser) {
      exchanges.back().user = turn.text;
    } else {
      // Points at the caller's turn. The loop variable has to be a reference, or this would point
      // at a copy that is gone after the iteration.
      exchanges.back().items.push_back(&turn);
    }
  }
  return exchanges;
}

}  // namespace orvane::agents
