#include "http/client.h"

#include <sys/socket.h>

#include "http/connection_pool.h"
#include "http/proxy.h"

namespace orvane::http {
namespace {

using Framing = MessageWriter::Framing;
using Kind = MessageReader::Kind;

Url checkedUrl(const ClientRequest& request) {
  Url url = Url::Parse(request.url);
  if (!IsOneOf(url.scheme, {"http", "https"})) throw Error("unsupported protocol scheme {}", Quote(url.scheme));
  if (url.host.empty()) throw Error("no host in request URL");
  if (!IsToken(request.method)) throw Error("invalid method {}", Quote(request.method));
  return url;
}

// `proxy` is the one that reads the request, if any; one that only tunnels it does not count. Without the framing.
Headers headersOf(const ClientRequest& request, const Url& url, const Url* proxy, const ClientOptions& options) {
  Headers headers;
  const auto supply = [&](std::string_view name, std::string_view value) {
    if (!request.headers.Has(name)) headers.Add(name, value);
  };
  supply("Host", url.Authority());
  if (!options.user_agent.empty()) supply("User-Agent", options.user_agent);
  if (!url.user_info.empty()) supply("Authorization", BasicAuthorization(url));
  if (proxy && !proxy->user_info.empty()) supply("Proxy-Authorization", BasicAuthorization(*proxy));
  for (const auto& [name, value] : request.headers) headers.Add(name, value);
  headers.Remove("Transfer-Encoding");
  headers.Remove("Content-Length");
  return headers;
}

std::string requestLine(const ClientRequest& request, const Url& url, const Url* proxy) {
  std::string line = request.method + (proxy ? " http://" + url.Authority() : " ");
  for (const unsigned char c : url.Target()) {
    c > ' ' && c < 0x7F ? line += c : line += fmt::format("%{:02X}", c);
  }
  return line += " HTTP/1.1\r\n";
}

void appendLength(std::string& head, uint64_t length) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), length).ptr;
  head.append("Content-Length: ").append(digits, end).append("\r\n");
}

bool isRedirect(const Response& response) {
  const int status = response.status;
  return ((status >= 301 && status <= 303) || status == 307 || status == 308) && response.headers.Has("Location");
}

// The request that a redirect asks for; nothing when its body cannot be sent again.
std::optional<ClientRequest> redirected(ClientRequest request, const Response& response) {
  if (response.status < 307) {
    if (request.method != "HEAD") request.method = "GET";
    request.body = {};
    request.body_stream = nullptr;
    request.headers.Remove("Content-Type");
  }
  if (request.body_stream) return std::nullopt;
  const Url from = Url::Parse(request.url), to = from.Resolve(response.headers.Get("Location"));
  if (to.scheme != from.scheme || to.Address() != from.Address()) {
    for (const char* name : {"Authorization", "Cookie", "Host"}) request.headers.Remove(name);
  }
  request.url = to.ToString();
  return request;
}

// `Get "http://host/path"`, without the URL's password.
std::string describe(const ClientRequest& request) {
  auto url = Url::TryParse(request.url);
  if (url) url->user_info.clear();
  const std::string method = request.method.substr(0, 1) + ToLower(request.method).erase(0, 1);
  return method + " " + Quote(url ? url->ToString() : request.url);
}

}  // namespace

// A request's head as it goes out, less its blank line, and how its body follows.
struct Client::Outgoing {
  std::string head;
  Framing framing;
  uint64_t length = 0;
  std::string_view body;
  Reader* body_stream = nullptr;
  std::optional<TimeLeftField> time_left;

  // Returns the failure to send when the server hung up early, since it may have said why.
  std::optional<Error> SendOn(const Context& ctx, Connection& connection) const {
    std::string timed;
    if (time_left && ctx.has_deadline()) {
      // Rounded down: a server that counts it from the head's arrival must not give up after the caller.
      const int64_t left_ms = Milliseconds(ctx.deadline() - MonotonicNow());
      if (left_ms <= time_left->max_ms) {
        timed = head;
        AppendField(timed, time_left->name, std::to_string(std::max<int64_t>(left_ms, 1)));
      }
    }
    MessageWriter writer(connection, timed.empty() ? head : timed, framing, length);
    auto error = Try([&] {
      body_stream ? void(Copy(ctx, *body_stream, writer)) : writer.Write(ctx, body);
      writer.Finish(ctx);
    });
    pollfd watched{connection.socket().fd(), POLLIN};
    if (error && (ctx.Done() || ::poll(&watched, 1, 0) <= 0)) throw *error;
    return error;
  }
};

Response::~Response() {
  if (!connection_ || (reader_ && reader_->done())) return;
  // Closed so, the connection is reset rather than ended: the server may take an end for a client that has sent all
  // it meant to and still waits for the answer.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(connection_->socket().fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

size_t Response::Read(const Context& ctx, std::span<char> buffer) {
  if (reader_->done() || !connection_) return 0;
  ctx.Check();
  const size_t count = reader_->Read(ctx, buffer);
  recycleIfDone();
  return count;
}

void Response::readHead(const Context& ctx, Kind kind) {
  do {
    reader_ = std::make_unique<MessageReader>(*connection_, kind);
    MessageHead head = reader_->ReadHead(ctx);
    status = head.status;
    reason = std::move(head.reason);
    headers = std::move(head.headers);
  } while (status / 100 == 1 && status != 101);
}

void Response::recycleIfDone() {
  if (pool_ && status != 101 && reader_->done() && reader_->keep_alive()) {
    std::exchange(pool_, nullptr)->PutIdle(origin_, std::move(connection_));
  }
}

Client::Client(ClientOptions options) : pool_(std::make_shared<ConnectionPool>(std::move(options))) {}

Response Client::Do(const Context& ctx, const ClientRequest& request) const {
  const int max_redirects = pool_->options().max_redirects;
  std::optional<ClientRequest> next;
  try {
    for (int redirects = 0;; ++redirects) {
      Response response = RoundTrip(ctx, next ? *next : request);
      if (max_redirects == 0 || !isRedirect(response)) return response;
      if (redirects == max_redirects) throw Error("stopped after {} redirects", redirects);
      next = redirected(next.value_or(request), response);
      if (!next) return response;
    }
  } catch (const Error& error) {
    throw error.Wrap("{}", describe(request));
  }
}

PreparedRequest Client::Prepare(const ClientRequest& request) const {
  PreparedRequest prepared;
  prepared.url_ = checkedUrl(request);
  prepared.proxy_ = ProxyFor(pool_->options().env, prepared.url_);
  const Url* const reading_proxy = prepared.proxy_ && prepared.url_.scheme == "http" ? &*prepared.proxy_ : nullptr;
  prepared.origin_ = ConnectionPool::OriginOf(prepared.url_);
  prepared.head_ = requestLine(request, prepared.url_, reading_proxy);
  AppendFields(prepared.head_, headersOf(request, prepared.url_, reading_proxy, pool_->options()));
  prepared.repeatable_ = IsOneOf(request.method, {"GET", "HEAD"});
  prepared.without_body_ = request.method == "HEAD";
  prepared.counts_nothing_ = IsOneOf(request.method, {"POST", "PUT", "PATCH"});
  return prepared;
}

Response Client::RoundTrip(const Context& ctx, const ClientRequest& request) const {
  if (!request.body_stream) return RoundTrip(ctx, Prepare(request), request.body);
  PreparedRequest prepared = Prepare(request);
  prepared.repeatable_ = false;  // what the body's reader gave is gone
  Outgoing outgoing{.head = prepared.head_, .framing = Framing::kChunked, .body_stream = request.body_stream};
  if (request.headers.Has("Content-Length")) {
    const std::string_view announced = request.headers.Get("Content-Length");
    const auto length = ParseInt<uint64_t>(announced);
    if (!length) throw Error("invalid Content-Length {}", Quote(announced));
    appendLength(outgoing.head, *length);
    outgoing.framing = Framing::kCounted;
    outgoing.length = *length;
  }
  return exchange(ctx, prepared, outgoing);
}

Response Client::RoundTrip(const Context& ctx, const PreparedRequest& prepared, std::string_view body,
                           std::span<const FieldView> more, std::optional<TimeLeftField> time_left) const {
  Outgoing outgoing{.framing = Framing::kNoBody, .body = body, .time_left = time_left};
  size_t size = prepared.head_.size() + 32;
  for (const auto& [name, value] : more) size += name.size() + value.size() + 4;
  // A short body leaves with the head, in the same string.
  outgoing.head.reserve(size + (body.size() <= kJoinedBytes ? body.size() + 2 : 0));
  outgoing.head = prepared.head_;
  for (const auto& [name, value] : more) AppendField(outgoing.head, name, value);
  if (!body.empty() || prepared.counts_nothing_) {
    appendLength(outgoing.head, body.size());
    outgoing.framing = Framing::kCounted;
    outgoing.length = body.size();
  }
  return exchange(ctx, prepared, outgoing);
}

void Client::CloseIdleConnections() const { pool_->CloseIdle(); }

Response Client::exchange(const Context& ctx, const PreparedRequest& prepared, const Outgoing& outgoing) const {
  // A server may close an idle connection just as it is used. Only a request that is harmless twice is sent again.
  while (true) {
    ctx.Check();
    Response response;
    response.connection_ = pool_->TakeIdle(prepared.origin_);
    const bool reused = response.connection_ != nullptr;
    if (!reused) response.connection_ = pool_->Dial(ctx, prepared.url_, prepared.proxy_);
    try {
      const auto cut_short = outgoing.SendOn(ctx, *response.connection_);
      response.readHead(ctx, prepared.without_body_ ? Kind::kResponseWithoutBody : Kind::kResponse);
      if (!cut_short) {
        response.pool_ = pool_;
        response.origin_ = prepared.origin_;
      }
      response.recycleIfDone();
      return response;
    } catch (const Error& error) {
      if (!reused || !prepared.repeatable_ || !(error.Is(ErrUnexpectedEof) || error.errnum())) throw;
    }
  }
}

}  // namespace orvane::http
