#include "session/supervise/remote_session.h"

#include "base/backlog.h"
#include "base/collections.h"
#include "base/log.h"
#include "session/data_dir.h"
#include "session/pty/last_screen.h"
#include "session/pty/output.h"

namespace orvane::session {
namespace {

constexpr Duration kStatusPoll = 500ms;
constexpr Duration kAnswerLimit = 2s;
constexpr Duration kAttachDrain = 5s;  // of silence from a supervisor whose window has ended
// How much of a replay is read before its reader takes it.
constexpr size_t kReplayAheadBytes = 1 * MiB;
constexpr Duration kStartLimit = 5s;
constexpr Duration kStartPoll = 1ms;
// The most that a saved screen, with the history that the screen model keeps, may hold.
constexpr size_t kLastScreenMostBytes = 64 * MiB;

Strings supervisorArgv(const Path& data_dir, const WindowSpec& spec) {
  Strings argv = {ExecutablePath(), "supervise"};
  const auto add = [&](const char* flag, const auto& value) { Append(argv, {flag, fmt::format("{}", value)}); };
  add("--data-dir", data_dir);
  add("--id", spec.id);
  add("--ws", spec.workspace_id);
  add("--chat", spec.chat_name);
  add("--cwd", spec.cwd);
  add("--cols", spec.size.cols);
  add("--rows", spec.size.rows);
  add("--type", static_cast<int>(spec.type));
  for (const std::string& entry : spec.extra_env) add("--env", entry);
  if (spec.usage_start) add("--usage-start", json::Encode(*spec.usage_start));
  argv.push_back("--");
  Append(argv, spec.argv);
  return argv;
}

}  // namespace

// The supervisor's output is read as it comes and queued here, where the daemon's readers share one bound with those of
// the windows that it runs itself, rather than in each supervisor's process, whose readers no bound holds together.
// A replay is read ahead only a little: the supervisor reads it from the file as it is asked for.
class RemoteSession::Follower : public ChunkStream {
 public:
  Follower(std::shared_ptr<RemoteSession> window, const Context& ctx, uint64_t from)
      : window_(std::move(window)),
        position_(from),
        replayed_at_least_(window_->Size()),
        connection_(window_->dialWith(ctx, EncodeFrame(MsgType::kAttach, BigEndian(from)))) {
    reading_.Go("attached", [this](const Context& reading) { readAhead(reading); });
  }

  std::optional<Chunk> Next(const Context& ctx) override {
    auto state = state_.Lock();
    if (!changed_.Wait(ctx, state, [&] { return !state->chunks.empty() || state->ended || state->dropped; })) {
      throw ctx.Err();
    }
    if (state->dropped) throw Error(ErrSubscriberDropped);
    if (state->chunks.empty()) {
      if (state->failure) throw *state->failure;
      return std::nullopt;
    }
    Chunk chunk = std::move(state->chunks.front());
    state->chunks.pop_front();
    const size_t size = chunk.data->size();
    state->bytes -= size;
    if (chunk.is_replay) state->replay_bytes -= size;
    changed_.NotifyAll();
    state.unlock();
    backlog_.Give(size);
    return chunk;
  }

 private:
  struct State {
    std::deque<Chunk> chunks;
    size_t bytes = 0, replay_bytes = 0;  // in `chunks`
    bool ended = false, dropped = false;
    std::optional<Error> failure;  // why it ended, unless the window exited
  };

  void readAhead(const Context& ctx) {
    // A reader that was dropped lets the supervisor know at once, which then lets go of what it queued for it.
    const Cleanup hang_up = [&] { connection_.Shutdown(); };
    try {
      while (const auto chunk = next(ctx)) {
        const size_t size = chunk->data->size();
        {
          auto state = state_.Lock();
          if (state->dropped) return;
          if (state->chunks.size() >= kSubscriberBufferChunks || state->bytes + size > kSubscriberBufferBytes) {
            return drop(*state);
          }
          state->chunks.push_back(*chunk);
          state->bytes += size;
          if (chunk->is_replay) state->replay_bytes += size;
          changed_.NotifyAll();
        }
        // Outside the lock, which the budget's drop takes.
        backlog_.Take(size);
        auto state = state_.Lock();
        if (!changed_.Wait(ctx, state, [&] { return state->replay_bytes < kReplayAheadBytes || state->dropped; })) {
          return;
        }
      }
    } catch (const Error& error) {
      state_.Lock()->failure = error;
    }
    const auto state = state_.Lock();
    state->ended = true;
    changed_.NotifyAll();
  }

  // Under the lock.
  void drop(State& state) {
    state.dropped = true;
    state.chunks.clear();
    state.bytes = state.replay_bytes = 0;
    changed_.NotifyAll();
  }

  // The next chunk, or nothing once the window has exited and all its output has come.
  std::optional<Chunk> next(const Context& ctx) {
    while (true) {
      Frame frame = read(ctx);
      if (frame.type == MsgType::kExited) {
        window_->apply(frame);
        return std::nullopt;
      }
      if (frame.type == MsgType::kChunk && frame.payload.size() >= 9) {
        const uint64_t offset = *frame.Take<uint64_t>();
        const bool is_replay = frame.Take<uint8_t>() == 1;
        const Chunk chunk{offset, std::make_shared<const std::string>(frame.payload), is_replay};
        const auto status = window_->status_.Lock();
        position_ = chunk.end();
        status->size = std::max(status->size, position_);
        return chunk;
      }
    }
  }

  // Any end but the exit frame means that output was lost. A reader is dropped only after its replay.
  Frame read(const Context& ctx) {
    std::optional<Frame> frame;
    Try([&] { frame = frames_.Read(CancelScope(ctx, window_->Done().context())); });
    if (!frame && !window_->Running()) {
      Try([&] { frame = frames_.Read(CancelScope(ctx.WithTimeout(kAttachDrain), window_->closed_.context())); });
    }
    ctx.Check();
    if (!frame && position_ < replayed_at_least_) throw Error(ErrUnexpectedEof).Wrap("replay at {}", position_);
    if (!frame) throw Error(ErrSubscriberDropped);
    return *frame;
  }

  const std::shared_ptr<RemoteSession> window_;
  uint64_t position_;                 // of what has been read from the supervisor
  const uint64_t replayed_at_least_;  // the size that we knew of before attaching
  Socket connection_;
  FrameReader frames_{connection_};
  Guarded<State> state_;
  Condition changed_;
  // After the state, which its drops reach, and before the reading that counts in it.
  Backlog backlog_{BacklogBudget::Process(), [this] {
                     drop(*state_.Lock());
                     backlog_.LetGo();
                   }};
  TaskGroup reading_;
};

std::shared_ptr<RemoteSession> RemoteSession::Spawn(const Path& data_dir, const WindowSpec& spec) {
  Process supervisor = Process::Start({.argv = supervisorArgv(data_dir, spec), .group = Command::Group::kOwnSession});
  std::optional<SessionMeta> meta;
  Wrapping(fmt::format("supervisor {} failed to start", spec.id), [&] {
    AwaitSupervisor(supervisor, [&] { return (meta = ReadMeta(data_dir, spec.id)) && Exists(meta->socket); });
  });
  auto window = std::make_shared<RemoteSession>(data_dir, *meta);
  supervisor.Detach();
  return window;
}

RemoteSession::RemoteSession(Path data_dir, const SessionMeta& meta)
    : Sess(WindowInfoOf(meta, !meta.cache_proxy_url.empty())),
      data_dir_(std::move(data_dir)),
      socket_(meta.socket),
      supervisor_pid_(meta.pid),
      numbers_input_(meta.numbers_input),
      pushes_status_(meta.pushes_status),
      control_(DialUnix(Timeout(kAnswerLimit), socket_)),
      status_({.exit_code = -1, .agent_session_id = meta.agent_session_id}) {
  watcher_.Go("supervised", [this](const Context& ctx) {
    Try([&] { watch(CancelScope(ctx, done_.context())); });
    markExited(-1);  // unless its status is known by now, the supervisor is gone
    const Permit turn = sending_.Acquire({});
    control_.Close();
  });
}

void RemoteSession::SetAgentSessionID(const std::string& id) {
  const auto status = status_.Lock();
  status->agent_session_id = id;
  try {
    auto meta = ReadMeta(data_dir_, ID());
    if (!meta) throw Error("meta.json cannot be read");
    meta->agent_session_id = id;
    WriteMeta(data_dir_, *meta);
  } catch (const Error& error) {
    log::Debug("agent session id: meta.json not updated", "id", ID(), "err", error);
  }
}

std::unique_ptr<ChunkStream> RemoteSession::Attach(const Context& ctx, uint64_t from) {
  // All the output of a window that has ended is in its file, which outlives the supervisor.
  if (!Running()) {
    Path scrollback = ScrollbackPath(data_dir_, ID());
    const uint64_t size = File::Open(scrollback, O_RDONLY).Size();
    if (from > size) throw Error(ErrInvalidOffset);
    return Output::Replay(std::move(scrollback), from, size);
  }
  // The supervisor would just close the stream, which reads as a reader that was dropped, and such a reader comes back
  // with the same offset. The size that we know of may lag behind, but it never runs ahead.
  if (from > Size() && from > freshSize(ctx)) throw Error(ErrInvalidOffset);
  return std::make_unique<Follower>(shared_from_this(), ctx, from);
}

uint64_t RemoteSession::freshSize(const Context& ctx) {
  const Context limit = ctx.WithTimeout(kAnswerLimit);
  Try([&] {
    Socket connection = dialWith(limit, EncodeFrame(MsgType::kStatusReq));
    FrameReader answers(connection);
    if (auto answer = answers.Read(limit); answer && answer->type == MsgType::kStatusResp) apply(std::move(*answer));
  });
  ctx.Check();
  return Size();
}

ScreenSnapshot RemoteSession::Snapshot(const Context& ctx) {
  const Context limit = ctx.WithTimeout(kAnswerLimit);
  try {
    Socket connection = dialWith(limit, EncodeFrame(MsgType::kSnapshotReq));
    FrameReader answers(connection);
    auto answer = answers.Read(limit);
    const auto offset = answer && answer->type == MsgType::kSnapshotResp ? answer->Take<uint64_t>() : std::nullopt;
    if (!offset) throw Error("remote snapshot: bad payload");
    return {std::string(answer->payload), *offset};
  } catch (const Error&) {
    ctx.Check();
    if (!Running()) return lastScreen();
    if (limit.Done()) throw Error("remote snapshot: timeout");
    throw;
  }
}

void RemoteSession::Write(const Context& ctx, std::string_view input) {
  send(ctx, EncodeFrame(MsgType::kInput, input));
}

// A supervisor that an earlier image started may not know the numbered frame, and would drop it.
void RemoteSession::WriteNumbered(const Context& ctx, std::string_view input, const std::string& client, uint64_t seq) {
  if (!numbers_input_ || client.empty() || seq == 0 || client.size() > UINT16_MAX) return Write(ctx, input);
  send(ctx, EncodeFrame(MsgType::kNumberedInput, NumberedInput{seq, client, input}.Encode()));
}

void RemoteSession::Resize(const Context& ctx, uint16_t cols, uint16_t rows) {
  send(ctx, EncodeFrame(MsgType::kResize, BigEndian(cols) + BigEndian(rows)));
}

// What the window showed as it ended: as its output saved it beside the scrollback (the snapshot of an ended window is
// at the scrollback's end), or drawn again from the end of its output where it could not. The file names the screen's
// size where it says how the screen was drawn; a supervisor outlives an upgrade, so that one of an earlier image may
// have drawn it otherwise than this one does. Without the file, on a screen of the size that a window has by default.
ScreenSnapshot RemoteSession::lastScreen() const {
  const Path scrollback = ScrollbackPath(data_dir_, ID());
  const Path path = LastScreenPath(data_dir_, ID());
  const uint64_t size = File::Open(scrollback, O_RDONLY).Size();
  const std::optional<std::string> saved = TryReadFile(path, kLastScreenMostBytes, Links::kRefuse);
  if (saved) {
    if (auto screen = DecodeLastScreen(*saved, scrollback)) return {std::move(*screen), size};
  }
  const TerminalSize drawn = (saved ? LastScreenSize(*saved) : std::nullopt).value_or(TerminalSize()).OrDefault();
  log::Warn("the last screen of an ended window is gone or no longer matches its output; drawn again from it", "path",
            path, "cols", drawn.cols, "rows", drawn.rows);
  return {Output::DrawFromEnd(scrollback, drawn), size};
}

// Its supervisor has saved the last screen by then, and has gone or soon goes.
void RemoteSession::Forget() {
  const Path screen = LastScreenPath(data_dir_, ID());
  if (const auto error = Try([&] { Remove(screen); })) {
    log::Warn("the last screen of a window no longer listed stays", "path", screen, "err", *error);
  }
}

// Not on the control connection, where it would wait behind input that the program does not read.
void RemoteSession::Kill(int signal) {
  if (!Running()) throw Error("no such process");
  dialWith(Timeout(kAnswerLimit), EncodeFrame(MsgType::kKill, BigEndian<int32_t>(signal)));
}

bool RemoteSession::Close() {
  closed_.Set();
  markExited(-1);
  return true;
}

Socket RemoteSession::dialWith(const Context& ctx, const std::string& frame) const {
  Socket connection = DialUnix(ctx, socket_);
  connection.Write(ctx, frame);
  return connection;
}

// A frame goes out whole or not at all: one that was begun is finished by the next sender.
void RemoteSession::send(const Context& ctx, const std::string& frame) {
  const CancelScope alive(ctx, done_.context());
  const Permit turn = sending_.Acquire(ctx);
  const auto flush = [&] {
    while (Running() && !unsent_.erase(0, control_.TryWrite(unsent_)).empty()) {
      if (!Poll(alive, control_.fd(), POLLOUT)) break;
    }
    return unsent_.empty();
  };
  if (!(unsent_.empty() || flush()) || !Running()) throw Running() ? ctx.Err() : Error::System(EPIPE, "write");
  unsent_ = frame;
  if (!flush() && !Running()) throw Error::System(EPIPE, "write");
}

void RemoteSession::watch(const Context& ctx) {
  FrameReader answers(control_);
  if (pushes_status_) {
    send(ctx, EncodeFrame(MsgType::kWatchStatus));
    while (const auto frame = answers.Read(ctx)) apply(*frame);
    return;
  }
  while (!ctx.Done()) {
    // A lost connection shows in the read.
    Try([&] { send(ctx.WithTimeout(kStatusPoll), EncodeFrame(MsgType::kStatusReq)); });
    try {
      for (const Context reading = ctx.WithTimeout(kStatusPoll); const auto frame = answers.Read(reading);)
        apply(*frame);
      return;
    } catch (const Error& error) {
      if (!error.Is(ErrDeadlineExceeded)) throw;
    }
  }
}

void RemoteSession::apply(Frame frame) {
  if (frame.type == MsgType::kExited) return markExited(frame.Take<int32_t>().value_or(-1));
  auto fresh = frame.type == MsgType::kStatusResp ? json::TryDecode<WireStatus>(frame.payload) : std::nullopt;
  if (!fresh) return;
  if (const auto status = status_.Lock(); status->state != State::kExited) {
    fresh->size = std::max(fresh->size, status->size);
    fresh->agent_session_id = FirstNonEmpty({fresh->agent_session_id, status->agent_session_id});
    *status = *fresh;
  }
  if (fresh->state == State::kExited) markExited(fresh->exit_code);
  told_.Set();
}

void RemoteSession::markExited(int code) {
  if (const auto status = status_.Lock(); std::exchange(status->state, State::kExited) != State::kExited) {
    status->exit_code = code;
  }
  done_.Set();
  told_.Set();
}

std::vector<SessionMeta> FindSupervisors(const Path& data_dir) {
  std::vector<SessionMeta> found;
  for (const std::string& id : ListSessionDirs(data_dir)) {
    const auto meta = ReadOrRecoverMeta(data_dir, id);
    if (!meta || meta->socket.empty() || meta->id != id) continue;
    ReapWhenDone(meta->pid);  // after a live upgrade it is still our child
    if (meta->pid > 0 && !ProcessAlive(meta->pid)) {
      RemoveSessionDir(data_dir, id);
    } else {
      found.push_back(*meta);
    }
  }
  return found;
}

void AwaitSupervisor(const Process& supervisor, const std::function<bool()>& ready) {
  for (const Context limit = Timeout(kStartLimit); !ready();) {
    if (limit.Done()) throw Error("timeout");
    const auto status = supervisor.Wait(limit.WithTimeout(kStartPoll));
    if (status && !ready()) throw Error(status->ToString());
  }
}

}  // namespace orvane::session
