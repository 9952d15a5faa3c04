#include "session/pty/output.h"

#include <unistd.h>

namespace orvane::session {
namespace {

constexpr size_t kReplayChunkBytes = 32 * KiB;

}  // namespace

// Replays [from, live_from) from the file, then takes from its subscriber's queue.
class Output::Follower : public ChunkStream {
 public:
  Follower(Path path, uint64_t from, uint64_t live_from, std::shared_ptr<Subscriber> subscriber)
      : path_(std::move(path)), position_(from), live_from_(live_from), subscriber_(std::move(subscriber)) {}

  std::optional<Chunk> Next(const Context& ctx) override {
    ctx.Check();
    if (position_ < live_from_) return replay();
    if (auto chunk = subscriber_->queue.Pop(ctx)) return chunk;
    ctx.Check();
    if (subscriber_->dropped) throw Error(ErrSubscriberDropped);
    return std::nullopt;
  }

 private:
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

Output::Output(File scrollback, TerminalSize size, std::string_view screen)
    : scrollback_(std::move(scrollback)),
      state_({scrollback_.Size(), std::make_unique<terminal::ScreenModel>(size.cols, size.rows)}) {
  state_.Lock()->screen->Write(screen);
}

void Output::Append(std::string_view bytes) {
  scrollback_.Write(bytes);
  const auto state = state_.Lock();
  if (!state->subscribers.empty()) {
    const Chunk chunk{state->size, std::make_shared<const std::string>(bytes)};
    std::erase_if(state->subscribers, [&](const std::weak_ptr<Subscriber>& entry) {
      const auto subscriber = entry.lock();
      if (!subscriber || subscriber->queue.TryPush(chunk)) return !subscriber;
      subscriber->dropped = true;
      subscriber->queue.Close();
      return true;
    });
  }
  state->size += bytes.size();
  state->screen->Write(bytes);
}

void Output::Close() {
  endStreams();
  ::fdatasync(scrollback_.fd());
  scrollback_.Close();
}

void Output::endStreams() {
  const auto state = state_.Lock();
  state->closed = true;
  for (const auto& entry : std::exchange(state->subscribers, {})) {
    if (const auto subscriber = entry.lock()) subscriber->queue.Close();
  }
}

std::unique_ptr<ChunkStream> Output::Attach(uint64_t from) {
  const auto state = state_.Lock();
  if (from > state->size) throw Error(ErrInvalidOffset);
  const auto subscriber = std::make_shared<Subscriber>();
  std::erase_if(state->subscribers, [](const auto& entry) { return entry.expired(); });
  state->closed ? subscriber->queue.Close() : state->subscribers.push_back(subscriber);
  return std::make_unique<Follower>(scrollback_.path(), from, state->size, subscriber);
}

ScreenSnapshot Output::Snapshot() const {
  const auto state = state_.Lock();
  return {state->screen->Snapshot(), state->size};
}

void Output::Resize(TerminalSize size) { state_.Lock()->screen->Resize(size.cols, size.rows); }

}  // namespace orvane::session
