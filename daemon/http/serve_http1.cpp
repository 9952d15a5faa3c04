#include "http/body_pace.h"
#include "http/disconnect_watcher.h"
#include "http/http1.h"
#include "http/serving.h"

namespace orvane::http {
namespace {

using Framing = MessageWriter::Framing;

// A body that the handler left unread is skipped within these limits, to keep the connection.
constexpr size_t kSkippedBodyBytes = 256 * KiB;
constexpr Duration kSkipTimeout = 1s;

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

// One request and its answer.
class Http1Exchange : public Exchange, Reader {
 public:
  Http1Exchange(const Serving& serving, std::unique_ptr<Connection>& connection, Permit& watch,
                std::function<void()> leaves_at_half_close)
      : serving_(serving),
        connection_(connection),
        watch_(watch),
        leaves_at_half_close_(std::move(leaves_at_half_close)),
        reader_(*connection, MessageReader::Kind::kRequest),
        pace_(serving.options.body_grace, serving.options.body_min_rate) {}

  // False when the connection cannot carry another request.
  bool Serve(const Context& ctx) {
    std::optional<Request> request = readRequest(ctx);
    if (!request || !Run(ctx, serving_.handler, *request) || !connection_ || closing_) return false;
    if (!reader_.done()) ReadAll(ctx.WithTimeout(kSkipTimeout), reader_, kSkippedBodyBytes);
    return reader_.done();
  }

  void Write(const Context& ctx, std::string_view bytes) override {
    if (abandoned_) throw Error(ErrBodyTooSlow);
    writer().Write(ctx, bytes);
  }

  Sent TryWrite(std::string_view bytes) override {
    return abandoned_ || !writer_ ? Sent::kNothing : writer_->TryWrite(bytes);
  }

  std::unique_ptr<Connection> Hijack() override {
    if (head_sent()) return ResponseWriter::Hijack();
    watch_.reset();
    return std::move(connection_);
  }

 private:
  // Nothing after a refusal.
  std::optional<Request> readRequest(const Context& ctx) {
    MessageHead head;
    if (const auto error = Try([&] { head = reader_.ReadHead(ctx.WithTimeout(serving_.options.head_timeout)); })) {
      return refuse(ctx, error->Is(ErrTooLarge) ? 431 : error->Is(ErrDeadlineExceeded) ? 408 : 400);
    }
    // Where the body of an unknown coding ends is anyone's guess.
    const auto codings = head.headers.Values("Transfer-Encoding");
    if (!codings.empty() && (codings.size() > 1 || !EqualFold(codings[0], "chunked"))) return refuse(ctx, 501);

    is_head_ = head.method == "HEAD";
    is_http10_ = head.is_http10;
    closing_ = is_http10_ || !reader_.keep_alive();
    owes_continue_ = !is_http10_ && !reader_.done() && head.headers.HasToken("Expect", "100-continue");
    Request request = serving_.NewRequest(std::move(head.method), head.target, std::move(head.headers));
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
    if (std::exchange(owes_continue_, false) && !writer_) connection_->Write(ctx, statusLine(100) + "\r\n\r\n");
    try {
      return pace_.Read(ctx, [&](const Context& waiting) {
        return reader_.Read(waiting.WithTimeout(serving_.options.body_timeout), buffer);
      });
    } catch (const Error& error) {
      closing_ = true;
      if (error.Is(ErrBodyTooSlow) && !writer_) abandon(ctx);
      throw;
    }
  }

  // The client learns at once why its request ends, whatever the handler makes of the failed read; what the handler
  // answers after is dropped.
  void abandon(const Context& ctx) {
    headers = trailers = {};
    Try([&] {
      SendError(ctx, 408, "408 Request Timeout: the body came too slowly");
      writer().Finish(ctx);
    });
    abandoned_ = true;
  }

  bool head_sent() const override { return writer_ || !connection_; }

  void finish(const Context& ctx) override {
    if (!connection_ || abandoned_) return;
    if (!writer_ && trailers.empty() && framing() == Framing::kChunked) headers.Set("Content-Length", "0");
    writer().Finish(ctx, trailers);
  }

  Framing framing() const {
    if (is_head_ || !StatusAllowsBody(status)) return Framing::kNoBody;
    if (headers.Has("Content-Length")) return Framing::kCounted;
    return is_http10_ ? Framing::kUntilClose : Framing::kChunked;
  }

  MessageWriter& writer() {
    if (!connection_) throw Error("connection has been hijacked");
    if (!writer_) {
      closing_ |= owes_continue_ || serving_.closing.Done() || headers.HasToken("Connection", "close");
      if (closing_) headers.Set("Connection", "close");
      writer_.emplace(*connection_, statusLine(status), headers, framing());
    }
    return *writer_;
  }

  const Serving& serving_;
  std::unique_ptr<Connection>& connection_;
  Permit& watch_;
  const std::function<void()> leaves_at_half_close_;
  MessageReader reader_;
  BodyPace pace_;
  std::optional<MessageWriter> writer_;
  bool is_head_ = false, is_http10_ = false;
  bool owes_continue_ = false;  // the client waits for leave to send its body
  bool closing_ = false;
  bool abandoned_ = false;  // the body came too slowly, and the client was told so
};

// Between requests the connection is idle, and may be asked to close. It is busy again only once a request comes:
// one that is leaving stays as it was until its slot goes.
bool awaitRequest(const Serving& serving, Connection& connection) {
  serving.slot.SetIdle(true);
  if (!connection.Fill(serving.closing.WithTimeout(serving.options.idle_timeout))) return false;
  serving.slot.SetIdle(false);
  return true;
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
  const CancelScope while_connected(ctx, gone.context());
  while (!connection->buffered().empty() || awaitRequest(serving, *connection)) {
    watchFor(false);
    Http1Exchange exchange(serving, connection, watch, [&] { watchFor(true); });
    if (!exchange.Serve(while_connected)) return;
  }
}

}  // namespace orvane::http
