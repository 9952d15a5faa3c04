#include <mutex>

#include "http/body_pace.h"
#include "http/disconnect_watcher.h"
#include "http/http1.h"
#include "http/serving.h"

namespace orvane::http {
namespace {

using Framing = MessageWriter::Framing;

// An answer that its client has taken none of for this long is held up by the client alone, and the connection counts
// as idle until the client takes some: a client that sends requests and reads none of the answers would otherwise hold
// its place for as long as it likes, and a few such clients would keep every newcomer waiting.
constexpr Duration kStalledAnswer = 1s;

// A body that the handler left unread is skipped within these limits, to keep the connection.
constexpr size_t kSkippedBodyBytes = 256 * KiB;
constexpr Duration kSkipTimeout = 1s;

// How long a connection that is idle as the server stops waits for the request that its client may have sent already.
constexpr Duration kLastRequestWait = 250ms;

constexpr std::string_view kStatusLinePrefix = "HTTP/1.1 ";

// Every answer has one, so it is put together rather than formatted.
std::string statusLine(int status) {
  if (status < 100 || status > 999) return fmt::format("HTTP/1.1 {:03} {}", status, StatusText(status));
  const std::string_view text = StatusText(status);
  std::string line;
  line.reserve(kStatusLinePrefix.size() + 4 + text.size());
  line.append(kStatusLinePrefix).append(std::to_string(status)).append(" ").append(text);
  return line;
}

// Whole seconds, rounded down, so that the hint never outlasts the connection; 0 for less than one.
std::string keepAliveHint(Duration idle_timeout) {
  return fmt::format("timeout={}", std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count());
}

// One request and its answer.
class Http1Exchange : public Exchange, Reader {
 public:
  Http1Exchange(const Serving& serving, DisconnectWatcher& disconnects, std::unique_ptr<Connection>& connection,
                Permit& watch, std::function<void()> leaves_at_half_close)
      : serving_(serving),
        disconnects_(disconnects),
        connection_(connection),
        watch_(watch),
        leaves_at_half_close_(std::move(leaves_at_half_close)),
        reader_(*connection, MessageReader::Kind::kRequest),
        pace_(serving.options.body_grace, serving.options.body_min_rate),
        slow_body_(
            serving.slot.limits(), [&slot = serving.slot](bool trickling) { slot.SetTrickling(trickling); },
            serving.slot.cut()) {}

  // False when the connection cannot carry another request.
  bool Serve(const Context& ctx) {
    std::optional<Request> request = readRequest(ctx);
    if (!request || !run(ctx, *request) || !connection_ || closing_) return false;
    if (!reader_.done()) ReadAll(ctx.WithTimeout(kSkipTimeout), reader_, kSkippedBodyBytes);
    return reader_.done();
  }

  void Write(const Context& ctx, std::string_view bytes) override {
    if (abandoned_) throw Error(ErrBodyTooSlow);
    writer(ctx).Write(ctx, bytes);
  }

  Sent TryWrite(std::string_view bytes) override {
    return abandoned_ || !writer_ ? Sent::kNothing : writer_->TryWrite(bytes);
  }

  std::unique_ptr<Connection> Hijack() override {
    if (head_sent()) return ResponseWriter::Hijack();
    watch_.reset();
    connection_->WatchStalls({}, nullptr);
    const std::lock_guard lock(head_);
    head_started_ = true;
    return std::move(connection_);
  }

 private:
  // A client that shut down its side after its request may have closed its socket too, as some do when they abandon a
  // call, and its system then says so only once it is sent something: while the handler runs, such a client is sent an
  // interim answer now and then, which one that still reads skips.
  bool run(const Context& ctx, Request& request) {
    const Permit probing =
        is_http10_ ? nullptr : disconnects_.ProbeWhenHalfClosed(connection_->socket().fd(), [this] { probeClient(); });
    return Run(ctx, serving_.handler, request);
  }

  // From the watcher's thread, which must never wait: nothing when the answer's head has begun or is about to.
  void probeClient() {
    const std::unique_lock lock(head_, std::try_to_lock);
    if (!lock || head_started_ || !unsent_interim_.empty()) return;
    const std::string interim = statusLine(100) + "\r\n\r\n";
    size_t sent = 0;
    Try([&] { sent = connection_->TryWrite(interim); });  // a broken connection is the watcher's to find
    if (sent > 0) unsent_interim_ = interim.substr(sent);
  }

  // Nothing after a refusal.
  std::optional<Request> readRequest(const Context& ctx) {
    MessageHead head;
    // A head that is still coming holds nothing that a newer connection may not have: a client that sends it slowly
    // may take as long as it likes, and is asked to close when another needs its place.
    const CancelScope while_wanted(ctx, serving_.slot.closing());
    serving_.slot.SetIdle(true);
    if (const auto error =
            Try([&] { head = reader_.ReadHead(while_wanted.context().WithTimeout(serving_.options.head_timeout)); })) {
      if (!serving_.slot.closing().Done() || !error->Is(ErrCanceled)) {
        return refuse(ctx, error->Is(ErrTooLarge) ? 431 : error->Is(ErrDeadlineExceeded) ? 408 : 400);
      }
      // Asked to close just as a request came: see HasUnread.
      const Context grace = ctx.WithTimeout(ConnectionLimits::kFirstRequestGrace);
      if (!HasUnread(*connection_) || Try([&] { head = reader_.ReadHead(grace); })) return std::nullopt;
    }
    const Instant arrived = connection_->arrived();
    serving_.slot.SetIdle(false);
    // Where the body of an unknown coding ends is anyone's guess.
    const auto codings = head.headers.Values("Transfer-Encoding");
    if (!codings.empty() && (codings.size() > 1 || !EqualFold(codings[0], "chunked"))) return refuse(ctx, 501);

    is_head_ = head.method == "HEAD";
    is_http10_ = head.is_http10;
    closing_ = is_http10_ || !reader_.keep_alive();
    owes_continue_ = !is_http10_ && !reader_.done() && head.headers.HasToken("Expect", "100-continue");
    Request request = serving_.NewRequest(std::move(head.method), head.target, std::move(head.headers), arrived);
    request.body = this;
    request.has_body = !reader_.done();
    request.leaves_at_half_close = leaves_at_half_close_;
    return request;
  }

  std::nullopt_t refuse(const Context& ctx, int status) {
    closing_ = true;
    SendError(ctx, status, fmt::format("{} {}", status, StatusText(status)));
    return std::nullopt;
  }

  size_t Read(const Context& ctx, std::span<char> buffer) override {
    if (!connection_) return 0;
    if (abandoned_) throw Error(ErrBodyTooSlow);
    if (std::exchange(owes_continue_, false)) {
      continued_ = true;
      const std::lock_guard lock(head_);
      if (!head_started_) connection_->Write(ctx, std::exchange(unsent_interim_, {}) + statusLine(100) + "\r\n\r\n");
    }
    try {
      return pace_.Read(ctx, [&](const Context& waiting) {
        return readBody(waiting.WithTimeout(serving_.options.body_timeout), buffer);
      });
    } catch (const Error& error) {
      closing_ = true;
      if (error.Is(ErrBodyTooSlow) && !writer_) abandon(ctx);
      throw;
    }
  }

  size_t readBody(const Context& ctx, std::span<char> buffer) {
    return slow_body_.Read(
        ctx, pace_, [&](const Context& reading) { return reader_.Read(reading, buffer); },
        [&] {
          // A client told to go on has waited for the server until then. Bytes that wait unread, as a small body that
          // came with its head, or the body's end, say that it has not stopped, without asking the system.
          if (continued_ || pace_.received() >= kUnheldBytes || reader_.done() || !connection_->buffered().empty()) {
            return Duration{};
          }
          return ClientQuietFor(*connection_);
        });
  }

  // The client learns at once why its request ends, whatever the handler makes of the failed read; what the handler
  // answers after is dropped.
  void abandon(const Context& ctx) {
    headers = trailers = {};
    Try([&] {
      SendError(ctx, 408, "408 Request Timeout: the body came too slowly");
      writer(ctx).Finish(ctx);
    });
    abandoned_ = true;
  }

  bool head_sent() const override { return writer_ || !connection_; }

  void finish(const Context& ctx) override {
    if (!connection_ || abandoned_) return;
    if (!writer_ && trailers.empty() && framing() == Framing::kChunked) headers.Set("Content-Length", "0");
    writer(ctx).Finish(ctx, trailers);
  }

  Framing framing() const {
    if (is_head_ || !StatusAllowsBody(status)) return Framing::kNoBody;
    if (headers.Has("Content-Length")) return Framing::kCounted;
    return is_http10_ ? Framing::kUntilClose : Framing::kChunked;
  }

  MessageWriter& writer(const Context& ctx) {
    if (!connection_) throw Error("connection has been hijacked");
    if (!writer_) {
      std::string interim;
      {
        const std::lock_guard lock(head_);
        head_started_ = true;
        interim = std::move(unsent_interim_);
      }
      if (!interim.empty()) connection_->Write(ctx, interim);
      closing_ |= owes_continue_ || serving_.closing.Done() || headers.HasToken("Connection", "close");
      if (closing_) headers.Set("Connection", "close");
      // The client's next call would cross the close of an idle connection on the wire, and be lost: told when that
      // comes, a client lets go of the connection first.
      if (!closing_) headers.Set("Keep-Alive", keepAliveHint(serving_.options.idle_timeout));
      writer_.emplace(*connection_, statusLine(status), headers, framing());
    }
    return *writer_;
  }

  const Serving& serving_;
  DisconnectWatcher& disconnects_;
  std::unique_ptr<Connection>& connection_;
  Permit& watch_;
  const std::function<void()> leaves_at_half_close_;
  MessageReader reader_;
  BodyPace pace_;
  SlowBodyPlace slow_body_;
  std::optional<MessageWriter> writer_;
  bool is_head_ = false, is_http10_ = false;
  bool owes_continue_ = false;  // the client waits for leave to send its body
  bool continued_ = false;      // and was given it
  bool closing_ = false;
  bool abandoned_ = false;  // the body came too slowly, and the client was told so
  std::mutex head_;         // between the handler's thread and a probe of the client
  bool head_started_ = false;
  std::string unsent_interim_;  // of a probe, to go before anything else
};

// Between requests the connection is idle, and may be asked to close. It is busy again only once a request's head is
// whole: one that is leaving stays as it was until its slot goes. At a stop, nothing can tell an HTTP/1.1 client that
// the connection that it holds closes, and one that was just answered may be sending its next call: what comes within
// kLastRequestWait is answered, with `Connection: close`, rather than lost to the close that it crossed.
bool awaitRequest(const Context& ctx, const Serving& serving, Connection& connection) {
  serving.slot.SetIdle(true);
  try {
    return connection.Fill(serving.closing.WithTimeout(serving.options.idle_timeout));
  } catch (const Error& error) {
    if (!error.Is(ErrCanceled) || !serving.stopping.Done() || serving.slot.hurried().Done()) throw;
  }
  return connection.Fill(ctx.WithTimeout(kLastRequestWait));
}

}  // namespace

void ServeHttp1(const Context& ctx, const Serving& serving, DisconnectWatcher& disconnects,
                std::unique_ptr<Connection>& connection) {
  const Latch gone;
  const int socket = connection->socket().fd();
  bool half_close = false;
  Permit watch = disconnects.Watch(socket, gone);
  const auto watchFor = [&](bool leaving_at_half_close) {
    if (half_close == leaving_at_half_close || !watch) return;  // as it is, or hijacked
    watch.reset();
    watch = disconnects.Watch(socket, gone, half_close = leaving_at_half_close);
  };
  // A connection asked to close while its answer is held up gives its place up at once, as an HTTP/2 connection that
  // closes does, and still sends the answer while its client is there to take it, until it is hurried.
  const CancelScope while_wanted(ctx, serving.slot.hurried());
  const CancelScope while_connected(while_wanted.context(), gone.context());
  std::optional<OnCancel> leave_when_asked;
  connection->WatchStalls(kStalledAnswer, [&](bool stalled) {
    if (!stalled) leave_when_asked.reset();
    serving.slot.SetIdle(stalled);
    if (stalled) leave_when_asked.emplace(serving.slot.closing(), [&slot = serving.slot] { slot.Leave(); });
  });
  const Cleanup unwatch = [&] {
    if (connection) connection->WatchStalls({}, nullptr);
  };
  while (!connection->buffered().empty() || awaitRequest(while_connected, serving, *connection)) {
    watchFor(false);
    Http1Exchange exchange(serving, disconnects, connection, watch, [&] { watchFor(true); });
    if (!exchange.Serve(while_connected)) return;
  }
}

}  // namespace orvane::http
