#include "session/pty/session.h"

#include <sys/prctl.h>

#include "base/crypto.h"
#include "base/log.h"
#include "session/data_dir.h"
#include "session/process_env.h"

namespace orvane::session {
namespace {

constexpr size_t kReadBytes = 32 * KiB;
constexpr size_t kFloodBytes = 512;  // less than this is an echo or a prompt, and is passed on at once

// A program that floods the terminal hands it a line or two per system call, so a reader that comes straight back for
// more takes a few hundred bytes per read and spends most of its time in them. Once a large piece has emptied the
// terminal, a short pause lets it fill, and the next piece comes in a few full reads. So does a gather that holds 4 KiB
// when a read finds the terminal all but empty: it goes on after the pause while the next read brings 2 KiB or more, as
// in a flood, and ends otherwise. A read takes at most the 4 KiB that the terminal keeps ready on our side, and the
// pause ends before they have come even at 120 MB/s: while they wait, the kernel moves no more of the program's output
// over, its passes (see FlushWaiters) end at once, and the program pays again for nearly every line that it writes.
constexpr size_t kPauseAfterBytes = 4 * KiB;
constexpr Duration kFloodPause = 30us;
// How late the kernel may end the window's sleeps, which is 50 µs unless a thread asks: longer than the pause itself.
constexpr auto kTimerSlack = 1us;
constexpr size_t kGatherOnBytes = 2 * KiB;
// What a pause in a gather may bring, with room to spare: a gather with less room left ends there instead, so that the
// terminal is never left holding a pause's worth while the piece is handed on.
constexpr size_t kGatherRoomBytes = 8 * KiB;

// After a keystroke the reader looks for its echo without sleeping for a moment, since waking a thread that sleeps can
// take as long as the echo takes to come. A program's echo comes some 50 µs after the keystroke on an idle machine;
// one that takes longer than the watch is waited for as any output.
constexpr size_t kKeystrokeBytes = 64;
constexpr Duration kEchoWatch = 200us;

// A flood's waiters go once no piece of a flood has come for this long, since each arrival pays for them, a keystroke's
// echo too.
constexpr Duration kFloodOver = 200ms;

constexpr Duration kCwdTtl = 2s;
constexpr Duration kExitCheckInterval = 20ms;

// More than a terminal holds: what is read beyond it after the program's death comes from a process that it left
// behind.
constexpr size_t kMaxDrainBytes = MiB;

// Nothing when there is no output now; 0 when no process has the terminal open any more, which the master reports as an
// error. A terminal hands a flood over in small pieces: gathering them saves a write and a message for each. `idle`
// tells whether the terminal was found empty, or nearly: then the next read should wait for it first.
std::optional<size_t> tryReadTerminal(const Context& ctx, Stream& master, std::span<char> buffer, bool& idle) {
  size_t total = 0;
  bool paused = false;
  idle = true;
  try {
    do {
      const auto count = master.TryRead(buffer.subspan(total));
      if (!count && total == 0) return std::nullopt;
      if (count.value_or(0) == 0) break;
      total += *count;
      // Output slower than a flood is passed on rather than held for the rest of the piece.
      if (std::exchange(paused, false) && *count < kGatherOnBytes) break;
      if (*count < kFloodBytes && total >= kPauseAfterBytes) {
        if (buffer.size() - total < kGatherRoomBytes) break;
        paused = ctx.Sleep(kFloodPause);
      }
    } while (total >= kFloodBytes && total < buffer.size());
  } catch (const Error&) {
    // What was gathered comes first; the next call fails again.
  }
  idle = total < kFloodBytes;
  return total;
}

}  // namespace

std::shared_ptr<Session> Session::Create(const Path& data_dir, WindowSpec spec) {
  if (spec.argv.empty()) {
    if (GetEnv("SHELL").empty()) throw Error("$SHELL is not set and no command given");
    spec.argv = {GetEnv("SHELL"), "-l"};
  }
  if (spec.cwd.empty()) spec.cwd = Wrapping("resolve $HOME", HomeDir);
  const TerminalSize size = spec.size.OrDefault();
  const auto type = NormalizeWindowType(spec.type, spec.argv);

  Wrapping("create session dir", [&] { MakeDirs(SessionDir(data_dir, spec.id)); });
  Cleanup discard = [&] { RemoveSessionDir(data_dir, spec.id); };
  File scrollback = Wrapping("open scrollback", [&] { return File::OpenForAppend(ScrollbackPath(data_dir, spec.id)); });
  // Before the program starts: what it writes at once is the window's own, however late this thread runs again.
  const Time created = Now();
  const ProcSetup setup =
      BuildProc({data_dir, spec.id, spec.argv, type, spec.extra_env, {"TERM=xterm-256color", "PROMPT_EOL_MARK="}});
  PtyProcess pty = Wrapping("start pty", [&] {
    return StartOnPty({.argv = setup.argv, .dir = spec.cwd, .env = setup.env, .program = setup.path}, size);
  });

  WindowInfo info{.id = spec.id,
                  .workspace_id = spec.workspace_id,
                  .chat_name = spec.chat_name,
                  .argv = spec.argv,
                  .cwd = spec.cwd,
                  .created_at = created,
                  .type = type,
                  .cache_proxied = setup.cache_proxied,
                  .usage_start = spec.usage_start};
  std::shared_ptr<Session> window(new Session(std::move(info), std::move(pty), std::move(scrollback), size, ""));
  window->startReading();
  discard.Dismiss();
  return window;
}

std::shared_ptr<Session> Session::Adopt(const Path& data_dir, const HandoffSession& record, Fd master) {
  // A program that ended during the upgrade is still there, with its exit status, until it is reaped.
  if (record.pid <= 0 || ::kill(record.pid, 0) < 0) throw Error("process {} is gone", record.pid);
  File scrollback =
      Wrapping("open scrollback", [&] { return File::Open(ScrollbackPath(data_dir, record.id), O_WRONLY | O_APPEND); });
  if (scrollback.Size() != record.size) {
    log::Warn("handoff: размер scrollback не совпал со state, верим файлу", "id", record.id, "state", record.size,
              "file", scrollback.Size());
  }
  Wrapping("nonblock ptmx", [&] { SetNonBlocking(master.get()); });
  SetCloseOnExec(master.get(), true);
  const TerminalSize size = GetPtySize(master.get()).OrDefault();

  const bool proxied = record.cache_proxied || Contains(record.levers, "cacheproxy");
  std::shared_ptr<Session> window(new Session(WindowInfoOf(record, proxied),
                                              {Stream(std::move(master)), Process::Adopt(record.pid)},
                                              std::move(scrollback), size, DecodeBase64(record.screen).value_or("")));
  window->SetAgentSessionID(record.agent_session_id);
  window->status_.Lock()->last_command = record.last_cmd;
  window->startReading();
  return window;
}

Session::Session(WindowInfo info, PtyProcess pty, File scrollback, TerminalSize size, std::string_view screen)
    : Sess(std::move(info)),
      process_(std::move(pty.process)),
      output_(std::move(scrollback), size, screen),
      status_({.master = std::make_shared<Stream>(std::move(pty.master))}) {}

std::string Session::CurrentDir() const {
  const auto cwd = live_cwd_.Lock();
  if (!cwd->read_at || MonotonicNow() - *cwd->read_at >= kCwdTtl) {
    const auto link = Running() ? ReadLink(fmt::format("/proc/{}/cwd", process_.pid())) : std::nullopt;
    *cwd = {link.value_or(""), MonotonicNow()};
  }
  return cwd->directory;
}

// Input goes in whole or not at all, since a caller that gave up sends all of it again: what was begun is finished in
// the background.
void Session::Write(const Context& ctx, std::string_view input) try {
  const Permit turn = writing_.Acquire(ctx);
  const std::string_view rest = writeUntil(ctx, input);
  if (rest.empty()) {
    const auto typed = input.size() <= kKeystrokeBytes ? status_.Lock()->typed : nullptr;
    if (typed) typed->Ring();
    return;
  }
  if (rest.size() == input.size()) throw ctx.Err();
  tasks_.Go("input", [this, turn, rest = std::string(rest)](const Context& alive) {
    Try([&] { writeUntil(alive, rest); });  // it fails only when the terminal is gone
  });
} catch (const Error& error) {
  throw error.Wrap("write pty");
}

// Returns what was left when `ctx` ended.
std::string_view Session::writeUntil(const Context& ctx, std::string_view input) {
  const auto terminal = master();
  while (!(input = input.substr(terminal->TryWrite(input))).empty()) {
    pollfd writable{terminal->fd(), POLLOUT};
    Poll(CancelScope(ctx, hung_up_.context()), {&writable, 1});
    if (ctx.Done()) break;
    if (!(writable.revents & POLLOUT)) throw Error::System(EIO, "write");
  }
  return input;
}

void Session::Resize(const Context&, uint16_t cols, uint16_t rows) {
  // The model first: the program may redraw as soon as the terminal tells it.
  const auto terminal = Wrapping("resize pty", [this] { return master(); });
  output_.Resize({cols, rows});
  SetPtySize(terminal->fd(), {cols, rows});
}

void Session::Kill(int signal) {
  if (!Running()) throw Error("no such process");
  if (signal < 0 || signal >= NSIG) throw Error("invalid argument");
  process_.Signal(signal);
  killed_.Set();
}

std::optional<HandoffSession> Session::Freeze(const Context& ctx) {
  parking_.Copy().request.request_stop();
  auto parking = parking_.Lock();
  parking_changed_.Wait(CancelScope(ctx, done_.context()), parking, [&] { return parking->parked; });
  if (!Running()) return std::nullopt;
  if (!parking->parked) throw Error("readLoop did not stop in time");

  const Status status = status_.Copy();
  if (!status.master) return std::nullopt;  // its output could not be kept: nothing to hand over, nor to end
  const ScreenSnapshot screen = output_.Snapshot();
  return HandoffSession{.id = ID(),
                        .workspace_id = WorkspaceID(),
                        .chat_name = ChatName(),
                        .argv = Argv(),
                        .cwd = Cwd(),
                        .created_at = CreatedAt(),
                        .window_type = WindowType(),
                        .cache_proxied = CacheProxied(),
                        .usage_start = UsageFrom(),
                        .agent_session_id = status.agent_session_id,
                        .last_cmd = status.last_command,
                        .pty_fd = status.master->fd(),
                        .pid = process_.pid(),
                        .size = screen.offset,
                        .screen = Base64(screen.bytes)};
}

void Session::Thaw() {
  const auto parking = parking_.Lock();
  if (parking->request.stop_requested()) parking->request = {};
  parking_changed_.NotifyAll();
}

void Session::startReading() {
  tasks_.Go("window", [this](const Context& ctx) { readLoop(ctx); });
}

void Session::readLoop(const Context& ctx) {
  ::prctl(PR_SET_TIMERSLACK, std::chrono::nanoseconds(kTimerSlack).count());
  while (!ctx.Done()) {
    const CancelScope until_frozen(ctx, parkIfAsked(ctx));
    try {
      if (!hung_up_.IsSet() && !readToEnd(until_frozen)) continue;
    } catch (const Error& error) {
      // Output that cannot be kept must not pile up unseen: without its terminal the program ends.
      status_.Lock()->exit_cause = error;
      hangUp();
    }
    if (process_.Wait(until_frozen)) return finish();
  }
}

// Returns a context that ends with the next request to park.
Context Session::parkIfAsked(const Context& ctx) {
  auto parking = parking_.Lock();
  parking->parked = true;
  parking_changed_.NotifyAll();
  parking_changed_.Wait(ctx, parking, [&] { return !parking->request.stop_requested(); });
  parking->parked = false;
  return Context(parking->request.get_token());
}

// False when `ctx` ended first. A background process can hold the terminal open long after the program's death, so a
// window that was killed ends with its program.
bool Session::readToEnd(const Context& ctx) {
  const auto terminal = master();
  const Arrivals arrivals(terminal->fd());
  FlushWaiters waiters;  // while a flood lasts
  Instant flooded;       // when its last piece came
  const auto typed = status_.Lock()->typed;
  const CancelScope until_killed(ctx, killed_.context());
  char buffer[kReadBytes];
  bool idle = false, pause = false;
  std::optional<Instant> watching;  // for a keystroke's echo, until then
  for (size_t drained = 0; !ctx.Done();) {
    const bool killed = killed_.IsSet(), dead = killed && !ProcessAlive(process_.pid());
    // A read that would find nothing costs as much as the wait.
    if (idle && !killed) awaitOutput(until_killed, arrivals, *typed, watching, waiters, flooded);
    if (pause && !killed) until_killed.context().Sleep(kFloodPause);
    const auto count = tryReadTerminal(until_killed, *terminal, buffer, idle);
    pause = count && *count >= kPauseAfterBytes && *count < sizeof buffer;
    if (count && *count >= kPauseAfterBytes) {
      waiters.Register(terminal->fd());
      flooded = MonotonicNow();
    }
    if (count == 0u || (dead && (!count || drained > kMaxDrainBytes))) return true;
    if (count) {
      watching.reset();
      const std::string_view bytes(buffer, *count);
      if (auto command = scanner_.Feed(bytes)) status_.Lock()->last_command = std::move(*command);
      output_.Append(bytes);
      noteChange();
      if (dead) drained += bytes.size();
    } else if (killed) {
      pollfd either[] = {{terminal->fd(), POLLIN}, {process_.exit_fd(), POLLIN}};
      Poll(process_.exit_fd() >= 0 ? ctx : ctx.WithTimeout(kExitCheckInterval), either);
    }
  }
  return false;
}

// A keystroke's echo is looked for in the arrivals alone: a read that finds the terminal empty sleeps until the kernel
// has passed the echo over.
void Session::awaitOutput(const Context& ctx, const Arrivals& arrivals, const Bell& typed,
                          std::optional<Instant>& watching, FlushWaiters& waiters, Instant flooded) {
  for (;;) {
    // While it watches it asks again at once: yielding would let a busy thread keep the processor past the echo.
    while (watching && MonotonicNow() < *watching) {
      if (arrivals.Came() || ctx.Done()) return;
    }
    watching.reset();
    pollfd either[] = {{arrivals.fd(), POLLIN}, {typed.fd(), POLLIN}};
    const Instant flood_over = flooded + kFloodOver;
    if (!waiters.Registered() || MonotonicNow() >= flood_over || !Poll(ctx.WithDeadline(flood_over), either)) {
      waiters.Drop();
      Poll(ctx, either);
    }
    if (either[1].revents && typed.Answer()) watching = MonotonicNow() + kEchoWatch;
    if (!watching || either[0].revents || ctx.Done()) return;
  }
}

void Session::hangUp() {
  {
    const auto status = status_.Lock();
    status->master.reset();
    status->typed.reset();
  }
  hung_up_.Set();
}

void Session::finish() {
  hangUp();
  status_.Lock()->exit_code = process_.Wait().code;
  process_.CloseExitFd();
  done_.Set();
  output_.Close();
  noteChange();
}

Permit Session::WatchStatus() {
  ++status_watchers_;
  return MakePermit([this] { --status_watchers_; });
}

std::optional<uint64_t> Session::AwaitStatusChange(const Context& ctx, uint64_t seen) {
  auto status = status_.Lock();
  if (!status_changed_.Wait(ctx, status, [&] { return status->changes != seen; })) return std::nullopt;
  return status->changes;
}

// One atomic load for each piece of output while nobody watches, which is always so inside the daemon.
void Session::noteChange() {
  if (status_watchers_ == 0) return;
  ++status_.Lock()->changes;
  status_changed_.NotifyAll();
}

std::shared_ptr<Stream> Session::master() const {
  if (auto terminal = status_.Lock()->master) return terminal;
  throw Error("file already closed");
}

}  // namespace orvane::session
