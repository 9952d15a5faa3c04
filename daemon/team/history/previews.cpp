/*
 * Finds the newest message to show for an employee without reading whole logs. LastTimelineMessage
 * tries the last few segments from the newest back, and readLastMessage decodes the tail of a log
 * backwards until a message stands. Results are cached by path and hold as long as the file and
 * the end that counts stay the same.
 */
#include "team/history/previews.h"

#include "base/collections.h"
#include "team/history/segment_log.h"
#include "team/text.h"

namespace orvane::team {
namespace {

constexpr size_t kPreviewSegments = 3;
constexpr uint64_t kPreviewTailBytes = 256 * KiB;

// Decodes the whole lines of a text from the last to the first, and only as far as it is asked to.
class BackwardEvents {
 public:
  // Keeps the text up to its last line break, so a line still being written is left out. Without a
  // break rfind gives npos, and adding 1 makes it 0, which leaves nothing.
  explicit BackwardEvents(std::string_view text) : lines_(text.substr(0, text.rfind('\n') + 1)) {}

  std::optional<chat::Event> Previous() {
    std::optional<chat::Event> event;
    while (!event && !lines_.empty()) {
      // From "a\nb\n" the final break goes first, then "b" is decoded and "a\n" remains, so what
      // is left is empty or ends in a break. Lines that fail to decode are skipped.
      lines_.remove_suffix(1);
      const size_t start = lines_.rfind('\n') + 1;
      Try([&] { event = chat::Decode(lines_.substr(start)); });
      lines_ = lines_.substr(0, start);
    }
    return event;
  }

 private:
  std::string_view lines_;
};

// `last` with the unbroken run of pieces of the same message before it.
std::string wholeReply(const chat::AgentText& last, BackwardEvents& events) {
  Strings pieces = {last.text};
  while (const auto event = events.Previous()) {
    const auto* piece = ReplyText(*event);
    if (!piece || piece->withdrawn || piece->message_id != last.message_id) break;
    pieces.push_back(piece->text);
  }
  // The pieces were gathered from the newest back.
  std::ranges::reverse(pieces);
  return Join(pieces, "");
}

LastMessage readLastMessage(const Path& path, uint64_t end) {
  const auto file = File::OpenRegular(path);
  if (!file) return {};
  // For an end at 300 KiB reading starts at 44 KiB; a shorter log is read from 0, where the first
  // line is whole and must not be cut off.
  const uint64_t start = end - std::min(end, kPreviewTailBytes);
  const std::string tail = file->ReadAt(start, end - start);
  BackwardEvents events(start > 0 ? Cut(tail, "\n").after : tail);
  std::string withdrawn_id;  // of the newest answer taken back, whose earlier pieces no longer stand
  while (const auto event = events.Previous()) {
    const auto* user = event->As<chat::UserMessage>();
    if (user && user->client_id != kIntroClientID && !IsBlank(user->text)) {
      return {PreviewLine(user->text), event->at_ms, true};
    }
    const auto* reply = ReplyText(*event);
    // Read backwards, a withdrawal comes before the pieces it takes back, so its id is kept to
    // skip them. Pieces sent after it have been met already.
    if (reply && reply->withdrawn) withdrawn_id = reply->message_id;
    if (reply && (withdrawn_id.empty() || reply->message_id != withdrawn_id) && !IsBlank(reply->text)) {
      return {PreviewLine(wholeReply(*reply, events)), event->at_ms, false};
    }
  }
  return {};
}

}  // namespace

LastMessage Previews::LastTimelineMessage(const Segments& segments) {
  for (size_t back = 1; back <= std::min(segments.size(), kPreviewSegments); ++back) {
    // A time of 0 counts as no message and sends the search one segment further back.
    if (LastMessage message = lastLogMessage(segments[segments.size() - back]); message.at_ms != 0) return message;
  }
  return {};
}

LastMessage Previews::lastLogMessage(const Segment& segment) {
  const Path path = SegmentLogPath(data_dir_, segment);
  const auto file = Stat(path);
  if (!file) return {};
  // A closed segment ends at its recorded size, whatever was appended later; a file shorter than
  // that is read to its own end.
  Cached fresh{*file, segment.open() ? file->size : std::min<uint64_t>(file->size, segment.end_size)};
  // The lock is let go before the file is read, so a slow read holds up no other preview. Two
  // callers may then read the same log, and the later result stays.
  if (const auto cache = by_path_.Lock(); const Cached* cached = Find(*cache, path.native())) {
    if (cached->file == fresh.file && cached->end == fresh.end) return cached->message;
  }
  // If reading fails, the empty message is cached too, until the file or its end changes.
  Try([&] { fresh.message = readLastMessage(path, fresh.end); });
  by_path_.Lock()->insert_or_assign(path.native(), fresh);
  return fresh.message;
}

}  // namespace orvane::team
