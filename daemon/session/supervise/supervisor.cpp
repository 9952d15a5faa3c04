#include "session/supervise/supervisor.h"

#include <unistd.h>

#include "base/log.h"
#include "base/net.h"
#include "session/data_dir.h"
#include "session/process_env.h"
#include "session/supervise/wire.h"

namespace orvane::session {
namespace {

constexpr size_t kRememberedClients = 8;

// How far the daemon may fall behind the window on a stream before the stream reads on from the file. The daemon reads
// each stream as it comes and queues it under its own bounds, so this need only ride over its pauses, as when its
// threads wait for a busy machine's cores: a full reader's queue in each supervisor would add up, over many windows, to
// what no bound holds together.
constexpr size_t kStreamQueueBytes = 1 * MiB;

// A watched status goes out at once when it changes, then at most this often while it goes on changing; the end goes
// out at once whatever came just before it.
constexpr Duration kStatusPace = 500ms;
// The working folder changes without output, as when a command ends in another, and is read at most every 2 s: it is
// looked at again that often for a while after each change, and then not until the next, so that an idle window costs
// nothing.
constexpr Duration kFolderLook = 1500ms;
constexpr Duration kFolderWatch = 10s;

// The last number that each of the latest clients had applied. The daemon remembers them too, but a daemon that was
// killed forgets, and its client then sends again what it was not told had arrived.
class InputNumbers {
 public:
  // Writes the input unless its number was applied before. Input from the connection of a daemon that died may still
  // be read while the next daemon sends it again, so the check and the write are one step.
  void Apply(const Context& ctx, Session& window, const Frame& order) {
    const auto input = NumberedInput::Decode(order.payload);
    if (!input) return;

    const auto latest = latest_.Lock();
    const auto found = std::ranges::find(*latest, input->client, &std::pair<std::string, uint64_t>::first);
    if (found != latest->end() && found->second >= input->seq) return;
    window.Write(ctx, input->bytes);
    if (found != latest->end()) latest->erase(found);
    if (latest->size() == kRememberedClients) latest->erase(latest->begin());
    latest->emplace_back(input->client, input->seq);
  }

 private:
  Guarded<std::vector<std::pair<std::string, uint64_t>>> latest_;  // the least recently applied first
};

// The exit frame tells the client that it has everything; a stream that lost output just closes. One that fell too far
// behind attaches again where it got to, and reads what it missed from the file: all of that came after the stream's
// own replay (a stream is dropped only once that is done), so it goes out as live output.
void streamAttach(const Context& ctx, Session& window, Socket& client, uint64_t from) {
  CancelScope attached(ctx);
  TaskGroup watcher;
  watcher.Go("attach", [&](const Context& watching) {
    if (Poll(watching, client.fd(), POLLIN)) attached.Cancel();
  });
  auto stream = window.Attach(attached, from, kStreamQueueBytes);
  uint64_t position = from;
  bool resumed = false;
  for (;;) {
    std::optional<Chunk> chunk;
    try {
      chunk = stream->Next(attached);
    } catch (const Error& error) {
      if (!error.Is(ErrSubscriberDropped)) throw;
      stream = window.Attach(attached, position, kStreamQueueBytes);
      resumed = true;
      continue;
    }
    if (!chunk) break;
    const bool is_replay = chunk->is_replay && !resumed;
    const std::string payload = BigEndian(chunk->offset) + static_cast<char>(is_replay) + *chunk->data;
    client.Write(attached, EncodeFrame(MsgType::kChunk, payload));
    position = chunk->end();
  }
  client.Write(attached, EncodeFrame(MsgType::kExited, BigEndian<int32_t>(window.ExitCode())));
}

// The state is read first, so that "exited" comes with the final code and size.
WireStatus statusOf(const Session& window) {
  return {window.State(),      window.ExitCode(),      window.Size(), window.CurrentDir(), window.LastCommand(), 0,
          window.WindowType(), window.AgentSessionID()};
}

// Until the window has ended and its last status has gone.
void pushStatus(const Context& ctx, Session& window, const std::function<void(const WireStatus&)>& send) {
  const Permit watching = window.WatchStatus();
  std::optional<WireStatus> sent;
  Instant changed = MonotonicNow();
  for (uint64_t seen = window.StatusChanges();;) {
    if (WireStatus status = statusOf(window); status != sent) {
      send(status);
      if (status.state == State::kExited) return;
      sent = std::move(status);
    }
    // A program often ends just after its last output, whose change would hold the end back.
    window.Done().Wait(ctx.WithTimeout(kStatusPace));
    if (ctx.Done()) return;
    const bool settled = MonotonicNow() - changed >= kFolderWatch;
    const auto next = window.AwaitStatusChange(settled ? ctx : ctx.WithTimeout(kFolderLook), seen);
    if (ctx.Done()) return;
    if (next) {
      seen = *next;
      changed = MonotonicNow();
    }
  }
}

// These are not acknowledged, so their failures have nowhere to go.
void obey(const Context& ctx, Session& window, InputNumbers& numbers, Frame order) {
  Try([&] {
    if (order.type == MsgType::kInput) window.Write(ctx, order.payload);
    if (order.type == MsgType::kNumberedInput) return numbers.Apply(ctx, window, order);
    if (order.payload.size() < 4) return;
    if (order.type == MsgType::kKill) window.Kill(*order.Take<int32_t>());
    if (order.type == MsgType::kResize) {
      const uint16_t cols = *order.Take<uint16_t>(), rows = *order.Take<uint16_t>();
      window.Resize(ctx, cols, rows);
    }
  });
}

void serveConnection(const Context& ctx, Session& window, InputNumbers& numbers, Socket& client) {
  FrameReader requests(client);
  // Answers and a watched status share the connection: a frame goes out whole before the next.
  Semaphore writing;
  const auto answer = [&](const Context& answering, MsgType type, std::string_view payload) {
    const Permit turn = writing.Acquire(answering);
    client.Write(answering, EncodeFrame(type, payload));
  };
  bool watched = false;
  TaskGroup watching(ctx);
  while (auto request = requests.Read(ctx)) {
    if (request->type == MsgType::kAttach) {
      if (const auto from = request->Take<uint64_t>()) streamAttach(ctx, window, client, *from);
      return;
    }
    if (request->type == MsgType::kStatusReq) {
      answer(ctx, MsgType::kStatusResp, json::Encode(statusOf(window)));
    } else if (request->type == MsgType::kWatchStatus) {
      if (std::exchange(watched, true)) continue;
      watching.Go("status", [&](const Context& pushing) {
        Try([&] {
          pushStatus(pushing, window,
                     [&](const WireStatus& status) { answer(pushing, MsgType::kStatusResp, json::Encode(status)); });
        });
      });
    } else if (request->type == MsgType::kSnapshotReq) {
      const ScreenSnapshot screen = window.Snapshot(ctx);
      answer(ctx, MsgType::kSnapshotResp, BigEndian(screen.offset) + screen.bytes);
    } else {
      obey(ctx, window, numbers, *request);
    }
  }
}

}  // namespace

void RunSupervisor(const Context& ctx, const Path& data_dir, const WindowSpec& spec, Duration linger) {
  const auto window = Session::Create(data_dir, spec);
  const Path socket = CtlSocketPath(data_dir, spec.id);
  Remove(socket);
  Listener listener = Listener::Unix(socket);
  const Cleanup unlink = [&] { TryRemoveAll(socket); };

  const SessionMeta meta{spec.id,
                         spec.workspace_id,
                         spec.chat_name,
                         spec.argv,
                         window->Cwd(),  // where it started: the home folder when none was asked for
                         window->WindowType(),
                         "",
                         CacheProxyURL(spec.extra_env),
                         socket,
                         ::getpid(),
                         window->CreatedAt(),
                         true,
                         true,
                         window->UsageFrom()};
  if (const auto error = Try([&] { WriteMeta(data_dir, meta); })) {
    log::Warn("supervisor: meta.json не записан", "id", spec.id, "err", *error);
  }

  InputNumbers numbers;
  TaskGroup tasks(ctx);
  const auto accept = [&](const Context& until) {
    while (auto client = listener.Accept(until)) {
      // Whatever goes wrong on a connection closes only that one.
      Try([&] {
        tasks.Go("client", [&, client = std::move(*client)](const Context& serving) mutable {
          Try([&] { serveConnection(serving, *window, numbers, client); });
        });
      });
    }
  };
  // The thread that accepts keeps the time after the end too: hundreds of supervisors may wait idle, and each thread's
  // stack is memory of its own.
  accept(CancelScope(tasks.context(), window->Done().context()));
  if (!tasks.context().Done()) accept(tasks.context().WithTimeout(linger));
}

}  // namespace orvane::session
