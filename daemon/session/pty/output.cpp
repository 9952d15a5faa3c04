#include "session/pty/output.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/lazy_sync.h"
#include "base/log.h"
#include "session/pty/last_screen.h"

namespace orvane::session {
namespace {

constexpr size_t kReplayChunkBytes = 32 * KiB;
// A live chunk may go to a waiting stream's sink from the appending thread when it is no larger than this and comes
// this long after the one before: an echo, a prompt, the first line of an answer. In a flood the encoding and writing
// stay on the stream's thread, so that the window reads on meanwhile.
constexpr size_t kDirectChunkBytes = 4 * KiB;
constexpr Duration kPauseBeforeDirect = 1ms;

// A chunk this large is a flood's, and the screen follows it on its own thread; smaller ones, an echo or a prompt, are
// written to the screen at once while no flood goes on, since waking a thread would cost more than the writing. The
// follower is woken once a batch has come, so that it wakes 16 times a megabyte rather than for each piece: until a
// snapshot or a resize, nothing sees how far behind the screen is. It draws what is left once no batch has come for a
// while, and stops when there is nothing. A screen further behind than the bound is caught up by the appending thread,
// which bounds the memory held for it, and holds a window whose screen cannot keep up to its pace.
constexpr size_t kFollowBytes = 4 * KiB;
constexpr size_t kFollowerBatchBytes = 64 * KiB;
constexpr Duration kFollowerLinger = 1s;
constexpr size_t kMaxUnseenBytes = 256 * KiB;

// A screen's history is packed once its window has been quiet this long, and while it goes on, each block once it has
// been full this long: a flood's lines leave the history long before (50,000 lines of a log at 3 MB/s last a second),
// and packing them as they came would cost the flood for lines that nobody reads, while a window that trickles without
// a pause would otherwise keep all its history unpacked.
constexpr Duration kPackAfterQuiet = 1s;

// Beside the scrollback: what a snapshot of the ended window draws.
constexpr std::string_view kLastScreenFile = "screen";
// How much of the end of an ended window's output draws its screen again, where its saved screen is gone.
constexpr size_t kRedrawnScreenBytes = 4 * MiB;

}  // namespace

// Replays [from, live_from) from the file, then takes from its subscriber's queue.
class Output::Follower : public ChunkStream {
 public:
  Follower(Path path, uint64_t from, uint64_t live_from, std::shared_ptr<Subscriber> subscriber)
      : path_(std::move(path)), position_(from), live_from_(live_from), subscriber_(std::move(subscriber)) {}

  std::optional<Chunk> Next(const Context& ctx) override { return next(ctx, nullptr); }
  std::optional<Chunk> NextOrSend(const Context& ctx, ChunkSink& sink) override { return next(ctx, &sink); }

 private:
  std::optional<Chunk> next(const Context& ctx, ChunkSink* sink) {
    ctx.Check();
    if (position_ < live_from_) return replay();
    return subscriber_->Take(ctx, sink);
  }

  Chunk replay() {
    if (!file_) file_ = File::Open(path_, O_RDONLY | O_NONBLOCK);
    std::string bytes = file_.ReadAt(position_, std::min<uint64_t>(kReplayChunkBytes, live_from_ - position_));
    if (bytes.empty()) throw Error(ErrUnexpectedEof).Wrap("read {}", path_);
    const Chunk chunk{position_, std::make_shared<const std::string>(std::move(bytes)), true};
    position_ = chunk.end();
    if (position_ == live_from_) file_.Close();
    return chunk;
  }

  const Path path_;
  File file_;
  uint64_t position_;
  const uint64_t live_from_;
  const std::shared_ptr<Subscriber> subscriber_;
};

Output::Output(File scrollback, TerminalSize size, std::string_view screen, const Clock& clock)
    : scrollback_(std::move(scrollback)),
      last_screen_path_(scrollback_.path().parent_path() / kLastScreenFile),
      clock_(clock),
      screen_({.model = std::make_unique<terminal::ScreenModel>(size.cols, size.rows), .size = size}),
      state_({.size = scrollback_.Size(), .appended = clock.Monotonic()}) {
  const auto drawn = screen_.Lock();
  drawn->model->Write(screen);
  // A screen handed over from the image before may hold a quiet window's whole history.
  startPacking(*drawn);
}

const Chunk& Output::Offered::Kept() {
  if (!kept_.data) kept_ = {offset_, std::make_shared<const std::string>(bytes_)};
  return kept_;
}

bool Output::Subscriber::Offer(Offered& chunk, bool directly) {
  std::deque<Chunk> doomed;
  {
    auto state = state_.Lock();
    if (state->closed) return false;
    if (directly && state->sink && !state->owed && state->chunks.empty()) {
      ChunkSink::Sent sent = ChunkSink::Sent::kNothing;
      // What fails there fails the reader's own send too.
      Try([&] { sent = state->sink->TrySend(chunk.offset(), chunk.bytes()); });
      if (sent != ChunkSink::Sent::kNothing) {
        state->owed = sent == ChunkSink::Sent::kPart;
        if (state->owed) changed_.NotifyAll();
        return true;
      }
    }
    if (state->chunks.size() >= kSubscriberBufferChunks || state->bytes + chunk.bytes().size() > queue_bytes_) {
      drop(*state, doomed);
      return false;
    }
    state->chunks.push_back(chunk.Kept());
    state->bytes += chunk.bytes().size();
    changed_.NotifyAll();
  }
  backlog_.Take(chunk.bytes().size());
  return !backlog_.dropped();
}

void Output::Subscriber::drop(State& state, std::deque<Chunk>& doomed) {
  state.dropped = state.closed = true;
  backlog_.Give(state.bytes);
  state.bytes = 0;
  doomed.swap(state.chunks);
  changed_.NotifyAll();
}

void Output::Subscriber::Close() {
  state_.Lock()->closed = true;
  changed_.NotifyAll();
}

std::optional<Chunk> Output::Subscriber::Take(const Context& ctx, ChunkSink* sink) {
  auto state = state_.Lock();
  for (;;) {
    if (std::exchange(state->owed, false)) {
      // Only a sink of this call can have been owed: none stays set once its call returns.
      state.unlock();
      sink->Flush(ctx);
      state.lock();
      continue;
    }
    if (state->dropped) throw Error(ErrSubscriberDropped);
    if (!state->chunks.empty()) {
      Chunk chunk = std::move(state->chunks.front());
      state->chunks.pop_front();
      state->bytes -= chunk.data->size();
      backlog_.Give(chunk.data->size());
      return chunk;
    }
    if (state->closed) return std::nullopt;
    state->sink = sink;
    const bool ready =
        changed_.Wait(ctx, state, [&] { return state->owed || !state->chunks.empty() || state->closed; });
    state->sink = nullptr;
    if (!ready) throw ctx.Err();
  }
}

// A chunk goes to the streams before it is kept, so that an echo leaves a write earlier. Replays read the file only up
// to `size`, which counts the chunk once both are done.
void Output::Append(std::string_view bytes) {
  auto state = state_.Lock();
  const Instant now = clock_.Monotonic();
  const bool directly = bytes.size() <= kDirectChunkBytes && now - state->appended >= kPauseBeforeDirect;
  state->appended = now;
  if (!state->subscribers.empty()) {
    Offered chunk(state->size, bytes);
    std::erase_if(state->subscribers, [&](const std::weak_ptr<Subscriber>& entry) {
      const auto subscriber = entry.lock();
      return !subscriber || !subscriber->Offer(chunk, directly);
    });
  }
  scrollback_.Write(bytes);
  scrollback_sync_.Soon(scrollback_);
  state->size += bytes.size();
  const bool batched = state->unseen.size() < kFollowerBatchBytes;
  state->unseen.append(bytes);
  if (state->following && batched && state->unseen.size() >= kFollowerBatchBytes) batch_came_.NotifyAll();
  bool follow = (state->following || bytes.size() >= kFollowBytes) && state->unseen.size() <= kMaxUnseenBytes;
  const bool start = follow && !std::exchange(state->following, true);
  state.unlock();
  // Without a thread to spare, the screen is drawn here as outside a flood, and the next large chunk tries again.
  if (start && Try([&] { follower_.Go("screen", [this](const Context& ctx) { this->follow(ctx); }); })) {
    state_.Lock()->following = follow = false;
  }
  if (!follow) {
    std::string batch;
    catchUp(*screen_.Lock(), batch);
  }
}

uint64_t Output::catchUp(Drawn& drawn, std::string& batch) {
  uint64_t offset = 0;
  {
    const auto state = state_.Lock();
    batch.swap(state->unseen);
    offset = state->size;
  }
  drawn.model->Write(batch);
  batch.clear();
  startPacking(drawn);
  return offset;
}

// Without a thread to spare, the history waits as it is for the next write.
void Output::startPacking(Drawn& drawn) {
  if (drawn.packing || !drawn.model->Packable()) return;
  drawn.packing = Try([&] { follower_.Go("pack", [this](const Context& ctx) { pack(ctx); }); }) == std::nullopt;
}

// Until a flood has been over for a while. The batch and the unseen bytes trade their buffers, so a flood allocates
// none; both go with the follower.
void Output::follow(const Context& ctx) {
  std::string batch;
  while (!ctx.Done()) {
    {
      auto state = state_.Lock();
      batch_came_.Wait(ctx.WithTimeout(kFollowerLinger), state,
                       [&] { return state->unseen.size() >= kFollowerBatchBytes; });
      if (state->unseen.empty()) {
        state->following = false;
        state->unseen.shrink_to_fit();
        return;
      }
    }
    catchUp(*screen_.Lock(), batch);
  }
}

// A block at a time, each a few hundred microseconds under the screen's lock, so that output that comes meanwhile waits
// no longer than that. Each look packs what had filled at the look before, or all once the window is quiet.
void Output::pack(const Context& ctx) {
  for (;;) {
    uint64_t filled = 0;
    if (const auto drawn = screen_.Lock(); drawn->model) filled = drawn->model->FilledHistoryBlocks();
    const Duration quiet = clock_.Monotonic() - state_.Lock()->appended;
    if (!ctx.Sleep(quiet < kPackAfterQuiet ? kPackAfterQuiet - quiet : Duration())) return;
    if (clock_.Monotonic() - state_.Lock()->appended >= kPackAfterQuiet) filled = UINT64_MAX;
    for (bool older = true; older;) {
      if (ctx.Done()) return;
      const auto drawn = screen_.Lock();
      older = drawn->model && drawn->model->Pack(filled);
      drawn->packing = drawn->model && drawn->model->Packable();
      if (!drawn->packing) return;
    }
  }
}

size_t Output::HistoryBytes() {
  const auto drawn = screen_.Lock();
  return drawn->model ? drawn->model->HistoryBytes() : 0;
}

void Output::Close() {
  endStreams();
  follower_.Stop();
  ::fdatasync(scrollback_.fd());
  scrollback_.Close();
  keepLastScreen();
}

// The model holds a screenful of cells and up to 50,000 lines of history, which an ended window no longer needs: its
// snapshot stays the same. The file is no state of record, so it is not flushed, and no start reads it again; it goes
// once the window is no longer listed (Forget). It is made anew, so that nothing that stood under its name, a link
// among them, is written through.
void Output::keepLastScreen() {
  auto drawn = screen_.Lock();
  std::string batch;
  drawn->packing = true;  // the model goes: nothing is packed any more
  catchUp(*drawn, batch);
  std::string last = drawn->forgotten ? "" : drawn->model->Snapshot();
  // Its history is made of blocks too small to be mapped alone, which stay resident once freed until the allocator
  // hands their pages back.
  const size_t history = drawn->model->HistoryBytes();
  drawn->model.reset();
  BacklogBudget::Process().NoteFreed(history);
  if (drawn->forgotten) return;
  const std::string saved = EncodeLastScreen(last, scrollback_.path(), drawn->size);
  const auto error = Try([&] {
    if (::unlink(last_screen_path_.c_str()) != 0 && errno != ENOENT)
      ThrowErrno("unlink {}", last_screen_path_.native());
    File::Open(last_screen_path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC).Write(saved);
  });
  if (error) {
    log::Debug("the last screen is kept in memory", "path", last_screen_path_, "err", *error);
    drawn->last = std::move(last);
  } else {
    drawn->saved_bytes = saved.size();
  }
}

// A snapshot taken after it draws the screen again from the end of the output.
void Output::Forget() {
  const auto drawn = screen_.Lock();
  drawn->forgotten = true;
  std::string().swap(drawn->last);
  if (!drawn->saved_bytes) return;
  if (const auto error = Try([&] { Remove(last_screen_path_); }))
    log::Warn("the last screen of a window no longer listed stays", "path", last_screen_path_, "err", *error);
}

// What the file holds of the last screen, and no more than was written there: where the file went, or is no longer
// what was written, the screen is drawn again from the end of the output rather than fail the snapshot.
std::string Output::savedScreen(size_t bytes, TerminalSize size) const {
  if (auto saved = TryReadFile(last_screen_path_, bytes + 1, Links::kRefuse); saved && saved->size() == bytes) {
    if (auto screen = DecodeLastScreen(*saved, scrollback_.path())) return std::move(*screen);
  }
  log::Warn("the last screen of an ended window is gone; drawn again from its output", "path", last_screen_path_);
  return DrawFromEnd(scrollback_.path(), size);
}

std::string Output::DrawFromEnd(const Path& scrollback, TerminalSize size) {
  const File file = File::Open(scrollback, O_RDONLY);
  const uint64_t end = file.Size(), from = end - std::min<uint64_t>(end, kRedrawnScreenBytes);
  terminal::ScreenModel screen(size.cols, size.rows);
  screen.Write(file.ReadAt(from, end - from));
  return screen.Snapshot();
}

void Output::endStreams() {
  const auto state = state_.Lock();
  state->closed = true;
  for (const auto& entry : std::exchange(state->subscribers, {})) {
    if (const auto subscriber = entry.lock()) subscriber->Close();
  }
}

std::unique_ptr<ChunkStream> Output::Attach(uint64_t from, size_t queue_bytes) {
  const auto state = state_.Lock();
  if (from > state->size) throw Error(ErrInvalidOffset);
  const auto subscriber = std::make_shared<Subscriber>(queue_bytes);
  std::erase_if(state->subscribers, [](const auto& entry) { return entry.expired(); });
  state->closed ? subscriber->Close() : state->subscribers.push_back(subscriber);
  return std::make_unique<Follower>(scrollback_.path(), from, state->size, subscriber);
}

std::unique_ptr<ChunkStream> Output::Replay(Path scrollback, uint64_t from, uint64_t to) {
  const auto ended = std::make_shared<Subscriber>();
  ended->Close();
  return std::make_unique<Follower>(std::move(scrollback), from, to, ended);
}

ScreenSnapshot Output::Snapshot() {
  const auto drawn = screen_.Lock();
  if (!drawn->model) {
    if (drawn->forgotten) return {DrawFromEnd(scrollback_.path(), drawn->size), Size()};
    return {drawn->saved_bytes ? savedScreen(*drawn->saved_bytes, drawn->size) : drawn->last, Size()};
  }
  std::string batch;
  const uint64_t offset = catchUp(*drawn, batch);
  return {drawn->model->Snapshot(), offset};
}

// What came before the resize is drawn at the old size. An ended window's size no longer changes.
void Output::Resize(TerminalSize size) {
  const auto drawn = screen_.Lock();
  if (!drawn->model) return;
  std::string batch;
  catchUp(*drawn, batch);
  drawn->model->Resize(size.cols, size.rows);
  drawn->size = size;
}

}  // namespace orvane::session
