/*
 * Writes a conversation's log one event a line, and reads it back for followers, replays and
 * repair. Append passes events to a state guarded by one lock, where the latest agent text may
 * wait to be joined with its next fragments; a background task writes it when its time is up.
 * Every write moves the recorded size and wakes the followers, which read through file handles of
 * their own. The file's lock is taken before any tail is cut, so that a line still being written
 * is not mistaken for a torn one.
 */
#include "chat/log.h"

#include "base/lazy_sync.h"
#include "base/log.h"

namespace orvane::chat {
namespace {

constexpr size_t kReplayReadBytes = 64 * KiB;
constexpr size_t kTailScanBytes = 4 * KiB;

// A chat log is never a link: one that another put there would have the conversation written to, or read from, a file
// of its choosing.
File openLog(const Path& path, int flags) try {
  // With O_NOFOLLOW, open fails with ELOOP when the last element is a link, which is reported
  // below as an error of its own.
  return File::Open(path, flags | O_NOFOLLOW);
} catch (const Error& error) {
  if (error.errnum() == ELOOP) throw Error(ErrPlantedLink).Wrap("chat log {}", path);
  throw;
}

// The link goes, and what it leads to stays as it is; the log, or its folder, begins anew in its place.
void replaceLink(const Path& path) {
  const auto target = ReadLink(path);
  if (!target || !Lstat(path).value_or(FileInfo{}).is_symlink()) return;
  Remove(path);
  log::Warn("chat: a link in place of a log or its folder was replaced", "path", path, "target", *target);
}

// A log lies at chats/<agent>/<conversation>.jsonl in the data directory. The daemon made those folders and that file,
// and follows no link that another put in their place.
void replaceLinks(const Path& path) {
  const Path agent = DirName(path), chats = DirName(agent);
  // The outer folder comes first: while `chats` is a link, the paths below it lead into the link's
  // target, and a removal there would touch foreign files.
  for (const Path& element : {chats, agent, path}) replaceLink(element);
  MakeDirsBelow(DirName(chats), agent);
}

// Cuts off what follows the last line feed, and returns the size.
uint64_t repairTail(File& file) {
  const uint64_t size = file.Size();
  uint64_t whole = 0;
  // Searches backwards in 4 KiB steps. For 10000 bytes it reads from 5904, then from 1808, then
  // from 0, and stops at the first step with a line feed. With none at all `whole` stays 0 and the
  // file is emptied.
  for (uint64_t end = size; end > 0 && whole == 0;) {
    const uint64_t start = end - std::min<uint64_t>(end, kTailScanBytes);
    if (const size_t feed = file.ReadAt(start, end - start).rfind('\n'); feed != std::string::npos) {
      whole = start + feed + 1;
    }
    end = start;
  }
  if (whole != size) file.Truncate(whole);
  return whole;
}

// Adds `next` to `held` when it is a further fragment of the same text.
bool joinText(Event& held, const Event& next) {
  // `held` must be agent text, since the pointer is not checked; Append holds back nothing else.
  AgentText& text = *held.As<AgentText>();
  const auto* more = next.As<AgentText>();
  if (!more || held.turn_id != next.turn_id || text.message_id != more->message_id || text.thought != more->thought ||
      text.withdrawn || more->withdrawn || text.text.size() + more->text.size() > kMaxTextEventBytes) {
    return false;
  }
  text.text += more->text;
  text.thinking_tokens += more->thinking_tokens;
  text.redacted |= more->redacted;
  return true;
}

// The piece of a text too long for one event that begins at `from`, as an event of its own, cut where a character ends.
Event textPiece(const Event& event, size_t& from) {
  // A piece carries no token count or flags beyond `thought`. Those stay on the event, which
  // Append keeps for the remainder, so tokens are not counted twice.
  const AgentText& text = *event.As<AgentText>();
  const std::string_view piece = FirstBytes(std::string_view(text.text).substr(from), kMaxTextEventBytes);
  from += piece.size();
  return {AgentText{.message_id = text.message_id, .text = std::string(piece), .thought = text.thought}, event.turn_id,
          event.at_ms, event.imported};
}

}  // namespace

// Owned jointly by the log and its followers, so that a follower can outlive the log. Write and
// Flush expect the caller to hold the lock.
struct Log::Shared {
  struct State {
    File file;  // closed when the log is
    Path path;
    uint64_t size = 0;
    std::optional<Event> held;
    Instant held_until;
  };

  void Write(State& locked, const Event& event) {
    const std::string line = Encode(event);
    if (const auto error = Try([&] { locked.file.Write(line); })) {
      // A failed write may have left part of a line. Cutting back to the last good size keeps the
      // next event from being glued to it.
      Try([&] { locked.file.Truncate(locked.size); });
      throw *error;
    }
    locked.size += line.size();
    SyncSoon(locked.file);
    grown.NotifyAll();
  }

  void Flush(State& locked) {
    // The text leaves `held` before the write, so one that fails is not tried again, and
    // flushWhenDue does not spin on it.
    if (const auto event = std::exchange(locked.held, std::nullopt)) Write(locked, *event);
  }

  Guarded<State> state;
  Condition grown, text_held;
};

std::string CapOutput(std::string_view text, bool* truncated) {
  // Only ever set, not cleared, so a call that arrived already marked as truncated stays so.
  if (truncated && text.size() > kToolOutputCapBytes) *truncated = true;
  return std::string(FirstBytes(text, kToolOutputCapBytes));
}

bool IsLineBoundary(const File& log, uint64_t offset, uint64_t size) {
  return offset == 0 || offset == size || (offset < size && log.ReadAt(offset - 1, 1) == "\n");
}

// A line longer than a read is looked for in reads of that size, then read once, so that it costs its own size only.
std::string ReadLines(const File& log, uint64_t from, uint64_t to, Backlog* backlog) {
  std::string bytes = log.ReadAt(from, std::min<uint64_t>(kReplayReadBytes, to - from));
  // Cuts at the last line feed of the read: "ab\ncd" yields "ab\n", and the next call starts at
  // "cd".
  if (const size_t feed = bytes.rfind('\n'); feed != std::string::npos) {
    bytes.resize(feed + 1);
    if (backlog) backlog->Take(bytes.size());
    return bytes;
  }
  // Reached only when the first read holds no line feed. For a line of 150 KiB the third read
  // finds its end, and the line is then read whole from `from`. A read shorter than asked for
  // means that the range or the file has ended.
  for (uint64_t end = from + bytes.size(); bytes.size() == kReplayReadBytes && end < to; end += bytes.size()) {
    bytes = log.ReadAt(end, std::min<uint64_t>(kReplayReadBytes, to - end));
    if (const size_t feed = bytes.find('\n'); feed != std::string::npos) {
      const uint64_t size = end + feed + 1 - from;
      if (backlog) backlog->Take(size);
      return log.ReadAt(from, size);
    }
  }
  return "";
}

// The same, but the end of a longer line is looked for a read at a time, counted as it is read.
std::string ReadLines(const File& log, uint64_t from, uint64_t to, const std::function<void(size_t)>& holding) {
  const auto read = [&](uint64_t at) {
    const size_t count = std::min<uint64_t>(kReplayReadBytes, to - at);
    holding(count);
    return log.ReadAt(at, count);
  };
  // Keeps the unsigned `to - at` from wrapping round.
  if (from >= to) return "";
  std::string bytes = read(from);
  if (const size_t feed = bytes.rfind('\n'); feed != std::string::npos) {
    bytes.resize(feed + 1);
    return bytes;
  }
  for (uint64_t end = from + bytes.size(); bytes.size() == kReplayReadBytes && end < to; end += bytes.size()) {
    bytes = read(end);
    if (const size_t feed = bytes.find('\n'); feed != std::string::npos) {
      const uint64_t size = end + feed + 1 - from;
      bytes = {};
      holding(size);
      return log.ReadAt(from, size);
    }
  }
  return "";
}

Log::Log(const Path& path, Clock& clock) : clock_(clock), shared_(std::make_shared<Shared>()) {
  replaceLinks(path);
  // Must be asked before the open, which creates the file. A new file's folder is synced so that
  // its name survives a power cut.
  const bool is_new = !Lstat(path);
  File file = openLog(path, O_RDWR | O_CREAT | O_APPEND);
  if (is_new) SyncDir(DirName(path));
  // Comes before repairTail, which would otherwise cut a line that another supervisor is in the
  // middle of writing.
  if (!Wrapping("chat: lock " + path.native(), [&] { return file.TryLock(); })) throw Error(ErrLogLocked);
  const uint64_t size = repairTail(file);
  *shared_->state.Lock() = {std::move(file), path, size};
  flusher_.Go("chat-log", [this](const Context& ctx) { flushWhenDue(ctx); });
}

Log::~Log() {
  if (const auto error = Try([&] { Close(); })) log::Warn("chat-supervise: log close", "err", *error);
}

void Log::Append(Event event) {
  if (event.at_ms == 0) event.at_ms = clock_.NowMs();
  // Capped before Validate, so the check sees the event as it will be stored.
  if (auto* call = event.As<ToolCall>()) call->content = CapOutput(call->content, &call->truncated);
  event.Validate();

  const auto state = shared_->state.Lock();
  if (!state->file) throw Error(ErrLogClosed);
  // A joined fragment does not move `held_until`. Fragments at 0 ms and 90 ms both fall due at 100
  // ms, so a steady stream still reaches the file.
  if (state->held && joinText(*state->held, event)) return;
  // What is held came earlier, so it must be written first to keep the events in order.
  shared_->Flush(*state);
  if (!event.As<AgentText>()) return shared_->Write(*state, event);
  std::string& text = event.As<AgentText>()->text;
  // `written` counts the bytes already logged as full pieces. Plain ASCII of twice the limit plus
  // 10 gives two pieces, and the last 10 bytes are held for joining.
  size_t written = 0;
  while (text.size() - written > kMaxTextEventBytes) shared_->Write(*state, textPiece(event, written));
  text.erase(0, written);
  state->held = std::move(event);
  state->held_until = clock_.Monotonic() + kCoalesceWindow;
  shared_->text_held.NotifyAll();
}

void Log::flushWhenDue(const Context& ctx) {
  auto state = shared_->state.Lock();
  while (shared_->text_held.Wait(ctx, state, [&] { return state->held.has_value(); }) && !ctx.Done()) {
    if (const Duration left = state->held_until - clock_.Monotonic(); left > 0s) {
      // The lock is released while sleeping so that Append can go on. By then the text may have
      // been written and another held, so the loop looks at the state afresh.
      state.unlock();
      clock_.Sleep(ctx, left);
      state.lock();
    } else if (const auto error = Try([&] { shared_->Flush(*state); })) {
      log::Warn("chat-supervise: event not written", "kind", AgentText::kKind, "err", *error);
    }
  }
}

uint64_t Log::Size() const { return shared_->state.Lock()->size; }

void Log::Rename(const Path& path) {
  const auto state = shared_->state.Lock();
  if (path == state->path) return;
  replaceLinks(path);
  // The open file follows the rename, so the lock, the writer and present followers carry on.
  // `path` changes only after success, as FollowSnapshot opens the log by it.
  RenameDurably(state->path, path);
  state->path = path;
}

void Log::Close() {
  const auto state = shared_->state.Lock();
  // Runs even when the flush throws, and before the lock is released, because it is declared after
  // `state`. Followers wake, find the file closed and finish.
  const Cleanup close = [&] {
    state->file.Close();
    shared_->grown.NotifyAll();
  };
  shared_->Flush(*state);
}

Log::Follower Log::FollowSnapshot(uint64_t from) {
  // Held throughout, so that no Rename comes between reading the path and opening it, and the size
  // belongs to that same file.
  const auto state = shared_->state.Lock();
  Follower follower;
  follower.file_ = openLog(state->path, O_RDONLY);
  if (!IsLineBoundary(follower.file_, from, state->size)) throw Error(ErrInvalidOffset);
  follower.log_ = shared_;
  follower.position_ = from;
  follower.snapshot_ = state->size;
  return follower;
}

std::optional<Chunk> Log::Follower::Next(const Context& ctx, Backlog* backlog) {
  const bool is_replay = position_ < snapshot_;
  // A replay stops at the snapshot even when the log has grown, so no chunk mixes old lines with
  // new ones. It also needs no lock.
  uint64_t end = snapshot_;
  if (!is_replay) {
    auto state = log_->state.Lock();
    log_->grown.Wait(ctx, state, [&] { return state->size > position_ || !state->file; });
    end = state->size;
  }
  // After a close, lines not yet read are still handed out; the end is reported once the position
  // reaches the size.
  if (ctx.Done() || position_ == end) return std::nullopt;
  Chunk chunk{position_, ReadLines(file_, position_, end, backlog), is_replay};
  // The range ends on a line feed, so finding no line means that the file is shorter than
  // recorded. Returning an empty chunk would leave the position where it is.
  if (chunk.data.empty()) throw Error(ErrUnexpectedEof);
  position_ += chunk.data.size();
  return chunk;
}

uint64_t CutTornTail(const Path& path) {
  File file = File::Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!file.Info().is_regular() || !file.TryLock()) return 0;
  const uint64_t size = file.Size();
  // The last byte alone tells whether the tail is whole, which spares most logs the scan.
  if (size == 0 || file.ReadAt(size - 1, 1) == "\n") return 0;
  // For "ab\ncd", 5 bytes, 3 are kept and 2 returned.
  return size - repairTail(file);
}

void CutTornTails(const Path& data_dir) {
  if (!Lstat(data_dir / "chats").value_or(FileInfo{}).is_dir()) return;  // a link leads to what is not ours to cut
  for (const DirEntry& agent : TryListDir(data_dir / "chats")) {
    if (!agent.is_dir) continue;
    for (const DirEntry& entry : TryListDir(agent.path)) {
      // Passes over the backups, links and sync files that lie in the same folder.
      if (!entry.is_regular || !entry.name.ends_with(".jsonl")) continue;
      uint64_t cut = 0;
      // Caught for each file, so that one bad log does not stop the rest from being repaired.
      if (const auto error = Try([&] { cut = CutTornTail(entry.path); })) {
        log::Warn("chat: torn end of a log not cut", "path", entry.path, "err", *error);
      } else if (cut > 0) {
        log::Warn("chat: torn end of a log cut", "path", entry.path, "bytes", cut);
      }
    }
  }
}

void ReadEvents(const Path& path, uint64_t from, const std::function<void(Entry)>& visit) {
  File file = openLog(path, O_RDONLY);
  file.Seek(from);
  BufferedReader lines(file);
  for (uint64_t offset = from;;) {
    const auto line = lines.ReadLine({}, SIZE_MAX);
    if (!line || !line->terminated) return;
    Entry entry{offset + line->size};
    // The error names where the bad line starts, while an entry's offset is where the next one
    // starts and can serve as `from` later.
    if (const auto error = Try([&] { entry.event = Decode(line->text); })) throw error->Wrap("offset {}", offset);
    offset = entry.offset;
    visit(std::move(entry));
  }
}

std::vector<Entry> ReadEvents(const Path& path, uint64_t from) {
  // Holds all events in memory at once, unlike the visiting form.
  std::vector<Entry> entries;
  ReadEvents(path, from, [&](Entry entry) { entries.push_back(std::move(entry)); });
  return entries;
}

}  // namespace orvane::chat
