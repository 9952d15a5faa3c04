/*
 * Picks the file that holds a segment's events and decodes it line by line for a visitor. Offsets
 * are byte positions in that file, and an entry carries the position just after its line, so a
 * reader can hand it back as the next start.
 */
#include "team/history/segment_log.h"

#include "base/files.h"
#include "base/log.h"
#include "chat/files.h"
#include "team/folder.h"

namespace orvane::team {

Path SegmentLogPath(const Path& data_dir, const Segment& segment) {
  if (segment.remote()) return Folder(data_dir, segment.employee_id).SegmentMirrorPath(segment.index);
  return chat::ResolveLogPath(data_dir, segment.agent, segment.agent_session_id);
}

Path TidySegmentLogPath(const Path& data_dir, const Segment& segment) {
  const Path mirror = Folder(data_dir, segment.employee_id).SegmentMirrorPath(segment.index);
  if (const auto info = Stat(mirror); info && !info->is_dir()) return mirror;
  return chat::ResolveLogPath(data_dir, segment.agent, segment.agent_session_id);
}

void ReadSegmentEvents(const Path& path, int64_t from, int64_t max_size,
                       const std::function<void(const chat::Entry&)>& visit) {
  if (path.empty()) return;
  auto file = File::OpenRegular(path);
  // A missing file is an empty log only for a reader at the start. From any other offset something
  // must have been there, so it is an error.
  if (!file && from == 0) return;
  if (!file) throw Error::System(ENOENT, "open " + path.native());
  // Fixed once, so lines appended during the reading are not visited.
  const uint64_t limit = max_size < 0 ? file->Size() : std::min<uint64_t>(max_size, file->Size());
  if (from < 0 || !chat::IsLineBoundary(*file, from, limit)) throw Error(chat::ErrInvalidOffset);

  file->Seek(from);
  BufferedReader reader(*file);
  chat::Entry entry{.offset = static_cast<uint64_t>(from)};
  while (const auto line = reader.ReadLine({}, SIZE_MAX)) {
    entry.offset += line->size;
    // A line that crosses the limit ends the reading: with a limit of 100, one that ends at 120 is
    // not visited.
    if (!line->terminated || entry.offset > limit) return;
    // Only the decoding is guarded; what `visit` throws reaches the caller.
    if (const auto error = Try([&] { entry.event = chat::Decode(line->text); })) {
      log::Warn("team: строка журнала не разобрана", "path", path, "offset", entry.offset, "err", *error);
    } else {
      visit(entry);
    }
  }
}

const chat::AgentText* ReplyText(const chat::Event& event) {
  const auto* text = event.As<chat::AgentText>();
  return text && !text->thought ? text : nullptr;
}

}  // namespace orvane::team
