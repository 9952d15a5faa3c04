/*
 * Mirrors the state of a supervisor process and sends it requests over its socket. The poller
 * thread and the calls that refresh both feed statuses into apply, which accepts nothing after the
 * first exited one and then sets done_. When the supervisor is gone, markLost makes up such a
 * status, so waiters are released in that case too. Output takes another path: each Follower
 * attaches to the supervisor for itself and turns to the log file once that stream has ended.
 */
#include "session/chat_view/chat_remote.h"

#include <csignal>

#include "base/process.h"

namespace orvane::session {
namespace {

constexpr Duration kPollInterval = 500ms, kExitPollInterval = 50ms;
constexpr Duration kStatusTimeout = 2s;
// Longer than the supervisor's own limit for the write, so that this side does not give up first.
constexpr Duration kAnswerTimeout = chat::kAgentWriteTimeout + 2s;
constexpr Duration kExitGrace = 500ms;  // between the end of a stream and that of its window
// Stands in when the window's end was not learned from the supervisor.
constexpr int kUnknownExitCode = -1;

// A meta without argv yields its program alone, and window type 0 counts as an agent.
WindowInfo infoOf(const chat::Meta& meta) {
  return {.id = meta.id,
          .workspace_id = meta.workspace_id,
          .chat_name = meta.chat_name,
          .argv = meta.argv.empty() ? Strings{meta.bin} : meta.argv,
          .cwd = meta.cwd,
          .created_at = meta.created_at,
          .type = meta.window_type == 0 ? WindowType::kAgent : static_cast<WindowType>(meta.window_type),
          .cache_proxied = !meta.cache_proxy_url.empty(),
          .employee_id = meta.employee_id,
          .usage_start = meta.usage_start};
}

}  // namespace

// Reads from the supervisor, and from the file whatever that can no longer send.
class ChatRemote::Follower : public ChunkStream {
 public:
  Follower(const Context& ctx, std::shared_ptr<ChatRemote> window, uint64_t from, std::function<void(size_t)> holding)
      : window_(std::move(window)), position_(from), holding_(std::move(holding)) {
    // A missing log and an offset beyond it are told apart here; the supervisor would call both an invalid offset.
    if (from > 0 && !window_->LogPath().empty()) openLog();
    // After Close the window no longer counts as running, though its supervisor may live on, so
    // the attachment is still tried then.
    if (!window_->Running() && !window_->closed_.IsSet()) {
      openLog();
    } else if (const auto error = Try([&] { live_.emplace(ctx, window_->socket_, from); })) {
      if (error->Is(chat::ErrInvalidOffset)) throw error->WithSentinel(ErrInvalidOffset);
      if (!error->Is(ErrDial)) throw *error;
      // A failed dial counts as the chat's end only if the socket or the process is gone.
      // Otherwise reading the file would pass a live chat off as a finished one.
      if (Exists(window_->socket_) && !window_->supervisorGone()) throw Error("chat attach: supervisor: {}", *error);
      openLog();
    }
  }

  // Live chunks come first, then the rest of the file from position_, which advance keeps at the
  // end of the last chunk, so the switch neither skips nor repeats a line. An empty result is the
  // end of the stream.
  std::optional<Chunk> Next(const Context& ctx) override {
    if (live_) {
      if (auto lines = live_->Next(CancelScope(ctx, window_->closed_.context()), holding_)) {
        return advance(std::move(lines->data), lines->is_replay);
      }
      live_.reset();
      if (window_->closed_.IsSet()) return std::nullopt;
      // The window must have ended before the log is opened, because openLog takes the size once
      // and lines written later would be missed.
      awaitExit(ctx);
      openLog();
    }
    ctx.Check();
    const auto holding = [&](size_t bytes) {
      if (holding_) holding_(bytes);
    };
    std::string lines = log_ ? chat::ReadLines(*log_, position_, log_size_, holding) : "";
    return lines.empty() ? std::nullopt : std::optional(advance(std::move(lines), true));
  }

 private:
  // Without a log, position 0 gives an empty stream and a later position ENOENT. A position inside
  // a line is refused.
  void openLog() {
    const Path path = window_->LogPath();
    const std::string what = path.empty() ? "chat log" : "chat log " + path.native();
    log_ = Wrapping(what, [&] { return File::OpenRegular(path, Links::kRefuse); });
    if (!log_ && position_ > 0) throw Error::System(ENOENT, what);
    log_size_ = log_ ? log_->Size() : 0;
    if (log_ && !chat::IsLineBoundary(*log_, position_, log_size_)) throw Error(ErrInvalidOffset);
  }

  void awaitExit(const Context& ctx) {
    ctx.Check();
    window_->refresh(ctx);
    // Allows 500 ms for a poll plus 500 ms of grace. If the window still runs after that second,
    // the stream broke off by itself, and the caller gets an error instead of a false end.
    if (!window_->Done().Wait(ctx.WithTimeout(kPollInterval + kExitGrace))) throw Error(ErrSubscriberDropped);
  }

  Chunk advance(std::string lines, bool is_replay) {
    const Chunk chunk{position_, std::make_shared<const std::string>(std::move(lines)), is_replay};
    position_ = chunk.end();
    return chunk;
  }

  // Keeps the window alive for as long as the stream is in use.
  const std::shared_ptr<ChatRemote> window_;
  uint64_t position_;
  const std::function<void(size_t)> holding_;
  std::optional<chat::Attachment> live_;
  std::optional<File> log_;
  uint64_t log_size_ = 0;
};

ChatRemote::ChatRemote(const chat::Meta& meta)
    : Sess(infoOf(meta)),
      socket_(meta.socket),
      supervisor_pid_(meta.pid),
      client_(socket_),
      status_({.agent_session_id = meta.agent_session_id, .log_path = meta.log_path}) {
  refresh({});
  // poller_ is the last member declared, so it is destroyed first, before the members its thread
  // uses.
  poller_.Go("chat-status", [this](const Context& ctx) { poll(CancelScope(ctx, done_.context())); });
}

uint64_t ChatRemote::SendChat(const Context& ctx, const std::string& text, const Strings& attachments,
                              const std::string& client_id, uint64_t seq) {
  return call(ctx, {"send", text, attachments, client_id, seq}).applied_seq;
}

// An answer waits for the agent to take it, up to the supervisor's limit of a write to it.
void ChatRemote::RespondPermission(const Context& ctx, const std::string& request_id, const std::string& option_id) {
  callAlone(ctx, {.op = "permission", .request_id = request_id, .option_id = option_id}, kAnswerTimeout);
}

void ChatRemote::AnswerQuestions(const Context& ctx, const std::string& request_id, const chat::Answers& answers) {
  callAlone(ctx, {.op = "permission", .request_id = request_id, .option_id = "allow_once", .answers = answers},
            kAnswerTimeout);
}

void ChatRemote::SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) {
  if (!Running()) throw Error("chat: session gone");
  client_.SetConfigOption(ctx, id, value);
  // Makes the new value visible in Config without waiting for the next poll.
  refresh(ctx);
}

void ChatRemote::SetAgentSessionID(const std::string& id) {
  // The lock is held over both the test and the write, so an id that apply stores in between
  // cannot be overwritten.
  if (const auto status = status_.Lock(); status->agent_session_id.empty()) status->agent_session_id = id;
}

std::unique_ptr<ChunkStream> ChatRemote::Attach(const Context& ctx, uint64_t from) { return Attach(ctx, from, {}); }

std::unique_ptr<ChunkStream> ChatRemote::Attach(const Context& ctx, uint64_t from,
                                                std::function<void(size_t)> holding) {
  // Lets the Follower see an end that the poller has not noticed yet.
  refresh(ctx);
  return std::make_unique<Follower>(ctx, shared_from_this(), from, std::move(holding));
}

// If the call throws, polling keeps its usual pace. After it succeeds, the poller is woken from a
// wait of up to 500 ms and then looks every 50 ms.
void ChatRemote::Kill(int signal) {
  call({}, {.op = "kill", .signal = signal});
  exit_expected_ = true;
  poll_now_.Notify();
}

bool ChatRemote::Close() {
  // Must come before markLost: a stream woken by the window's end looks at closed_ to decide
  // whether to stop or to read on from the file.
  closed_.Set();
  markLost();
  return true;
}

void ChatRemote::LetSupervisorGo(const Context& ctx) {
  // A pid of 0 or less must not reach kill, which would take it for a group of processes.
  if (Running() || supervisor_pid_ <= 0 || ::kill(supervisor_pid_, SIGTERM) < 0) return;
  PollUntil(ctx, kExitPollInterval, [&] { return !ProcessAlive(supervisor_pid_); });
}

chat::Response ChatRemote::call(const Context& ctx, const chat::Request& request) {
  return reporting(ctx, [&] { return client_.Call(ctx, request); });
}

chat::Response ChatRemote::callAlone(const Context& ctx, const chat::Request& request, Duration limit) {
  return reporting(ctx, [&] { return client_.CallAlone(ctx, request, limit); });
}

chat::Response ChatRemote::reporting(const Context& ctx, const std::function<chat::Response()>& exchange) {
  if (!Running()) throw Error("chat: session gone");
  try {
    return exchange();
  } catch (const Error&) {
    refresh(ctx);  // so that the caller can tell whether the window's end was the reason
    throw;
  }
}

// The interval is chosen anew before each wait, so a Kill takes effect on the next round. done_
// cancels the context, which ends the loop.
void ChatRemote::poll(const Context& ctx) {
  while (poll_now_.Wait(ctx, Clock::Real(), exit_expected_ ? kExitPollInterval : kPollInterval)) refresh(ctx);
  client_.Disconnect();
}

void ChatRemote::refresh(const Context& ctx) {
  if (!Running()) return;
  const auto error = Try([&] { apply(client_.Call(ctx.WithTimeout(kStatusTimeout), {"status"}).status.value()); });
  // A supervisor that is merely slow, missing the 2 s limit, keeps its last known status; only one
  // that is gone ends the window.
  if (error && supervisorGone()) markLost();
}

void ChatRemote::apply(chat::Status status) {
  auto known = status_.Lock();
  // The first exit is final, so a later markLost cannot replace a real exit code with -1.
  if (known->exited()) return;
  // A status without an id or log path does not erase the one already known.
  if (status.agent_session_id.empty()) status.agent_session_id = known->agent_session_id;
  if (status.log_path.empty()) status.log_path = known->log_path;
  *known = status;
  // The status is stored before done_ is set, so waiters find the exit code in place, and unlocked
  // so that they need not wait for it.
  known.unlock();
  if (status.exited()) done_.Set();
}

void ChatRemote::markLost() {
  // Works on a copy without holding the lock. If a real exit is stored meanwhile, apply drops this
  // one.
  chat::Status status = status_.Copy();
  status.state = "exited";
  status.attention = "idle";
  status.exit_code = kUnknownExitCode;
  apply(std::move(status));
}

bool ChatRemote::supervisorGone() const {
  // Without a pid, a missing socket is the only sign.
  return supervisor_pid_ > 0 ? !ProcessAlive(supervisor_pid_) : !Exists(socket_);
}

}  // namespace orvane::session
