/*
 * Replays the previous segment's log into a digest and then renders that as titled sections joined
 * by blank lines. While reading, events only update short lists, the latest reply and the latest
 * plan; masking and shortening wait until the text is built. Events must arrive in log order,
 * because a later one extends, replaces or pushes out what earlier ones left.
 */
#include "team/history/recent_context.h"

#include <deque>

#include "base/collections.h"
#include "chat/redact.h"
#include "team/history/segment_log.h"
#include "team/text.h"

namespace orvane::team {
namespace {

constexpr size_t kMaxUserMessages = 6, kMaxFiles = 20, kMaxCommands = 5;
// The limits for single items can add up to more than the budget: six messages of 1500 runes make
// 9000 before the reply is counted, so the final cut to 8000 still matters.
constexpr size_t kMaxUserMessageRunes = 1500, kMaxReplyRunes = 2000, kBudgetRunes = 8000;

template <class T>
void keepLast(std::deque<T>& items, T item, size_t max_items) {
  items.push_back(std::move(item));
  if (items.size() > max_items) items.pop_front();
}

// Callers mask first and shorten afterwards, since a secret cut in the middle might no longer be
// recognised.
std::string masked(std::string_view text) { return Trimmed(chat::Redact(text)); }

// A title and one bullet for each item; nothing without items.
void addList(Strings& sections, std::string title, const auto& items, const auto& describe) {
  if (items.empty()) return;
  for (const auto& item : items) title += "\n- " + describe(item);
  sections.push_back(std::move(title));
}

class Digest {
 public:
  void Add(const chat::Event& event) {
    if (const auto* user = event.As<chat::UserMessage>()) {
      // What the daemon itself said, in front of a message or as the hidden introduction, the user did not.
      const std::string_view text = UserTextOf(user->text);
      if (user->client_id != kIntroClientID && !IsBlank(text)) {
        keepLast(user_messages_, {event.at_ms, std::string(text)}, kMaxUserMessages);
      }
    } else if (const auto* piece = ReplyText(event); piece && piece->withdrawn) {
      // Only the reply being held can be withdrawn. The one before it is not brought back, so
      // there is no reply until another piece arrives.
      if (piece->message_id == reply_id_) {
        reply_ = {};
        reply_id_.clear();
      }
    } else if (piece && !piece->text.empty()) {
      // Pieces with the same id are joined, and the time stays that of the first: "He" and "llo"
      // of one message give "Hello". Another id starts afresh, and so does a piece without an id,
      // as it cannot be matched to anything.
      if (piece->message_id.empty() || piece->message_id != reply_id_) reply_ = {event.at_ms, ""};
      reply_id_ = piece->message_id;
      reply_.text += piece->text;
    } else if (const auto* plan = event.As<chat::Plan>(); plan && !plan->entries.empty()) {
      // Each plan that has entries replaces the whole plan before it; an empty one leaves the last
      // in place.
      plan_ = plan->entries;
    } else if (const auto* call = event.As<chat::ToolCall>()) {
      for (const chat::ToolContent& content : call->contents) {
        if (content.diff && !content.diff->path.empty()) addFile(content.diff->path);
        if (content.terminal && !IsBlank(content.terminal->command)) addCommand(call->tool_call_id, *content.terminal);
      }
    }
  }

  std::string Text() const {
    Strings sections;
    addList(sections, "Recent user messages from the previous context:", user_messages_, [](const Message& message) {
      return fmt::format("[{}] {}", FormatRecentTime(message.at_ms),
                         Abridge(masked(message.text), kMaxUserMessageRunes));
    });
    // Tested after masking and trimming, so a reply of nothing but spaces gets no title.
    if (const std::string reply = masked(reply_.text); !reply.empty()) {
      sections.push_back(fmt::format("Last assistant reply [{}]:\n{}", FormatRecentTime(reply_.at_ms),
                                     Abridge(reply, kMaxReplyRunes)));
    }
    addList(sections, "Last plan:", plan_, [](const chat::PlanEntry& entry) {
      return fmt::format("[{}] {}", FirstNonEmpty({entry.status, "pending"}), masked(entry.content));
    });
    addList(sections, "Files modified in the previous context:", files_, std::identity());
    addList(sections, "Recent commands:", commands_, [](const Command& command) {
      const std::string exit = command.exit_code ? fmt::format(" (exit {})", *command.exit_code) : "";
      return fmt::format("`{}`{}", PreviewLine(masked(command.text)), exit);
    });
    // The budget covers titles and separators too, so it is applied once more to the joined text.
    return Abridge(Join(sections, "\n\n"), kBudgetRunes);
  }

 private:
  struct Message {
    int64_t at_ms = 0;
    std::string text;
  };
  struct Command {
    std::string call_id, text;
    std::optional<int64_t> exit_code;
  };

  void addFile(const std::string& path) {
    // Removing the path first moves a file that changed again to the end and keeps it from taking
    // two places: a, b, a leaves b, a.
    std::erase(files_, path);
    keepLast(files_, path, kMaxFiles);
  }

  // A call that is reported again keeps its place, even when that has dropped off the list.
  void addCommand(const std::string& call_id, const chat::Terminal& terminal) {
    Command command{call_id, terminal.command, terminal.exited ? std::optional(terminal.exit_code) : std::nullopt};
    // The set remembers ids that have left the list. Without it, a late report of an old call
    // would come back as the newest command; as it is, the search below finds nothing and the
    // report is dropped.
    if (call_id.empty() || seen_calls_.insert(call_id).second) return keepLast(commands_, command, kMaxCommands);
    if (Command* earlier = FindIf(commands_, [&](const Command& c) { return c.call_id == call_id; }))
      *earlier = command;
  }

  std::deque<Message> user_messages_;
  Message reply_;
  std::string reply_id_;
  std::vector<chat::PlanEntry> plan_;
  std::deque<std::string> files_;  // by their last change
  std::deque<Command> commands_;
  std::set<std::string> seen_calls_;
};

}  // namespace

std::string BuildRecentContext(const Path& data_dir, const Segment& previous) {
  Digest digest;
  const auto error = Try([&] {
    ReadSegmentEvents(SegmentLogPath(data_dir, previous), 0, previous.end_size,
                      [&](const chat::Entry& entry) { digest.Add(entry.event); });
  });
  // A failure halfway discards what was collected, so a caller gets the digest of the whole range
  // or nothing.
  return error ? "" : digest.Text();
}

}  // namespace orvane::team
