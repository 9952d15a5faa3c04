#include "metering/cacheproxy/proxy.h"

#include <sys/socket.h>

#include "base/crypto.h"
#include "base/log.h"
#include "http/client.h"
#include "http/loopback.h"
#include "http/server.h"
#include "metering/cacheproxy/usage_tap.h"
#include "rpc/intake.h"

namespace orvane::metering {
namespace {

constexpr size_t kCopyBufferBytes = 32 * KiB;
constexpr Duration kHeadTimeout = 10s;
constexpr Duration kTlsHandshakeTimeout = 30s;
// How long the calls that a close cuts off may take to write their lines.
constexpr Duration kCutCallsGrace = 2s;
// When a call that found the budget of messages in flight full may come again: about when the call that holds it is
// done.
constexpr std::chrono::seconds kBusyRetryAfter{1};

// The request never left, so sending it again cannot repeat it. A name that timed out is not asked again.
bool notSent(const Error& error) {
  if (error.Is(ErrDns)) return !error.Is(ErrDeadlineExceeded);
  return error.Is(ErrDial) || error.Is(http::ErrTlsHandshakeTimeout);
}

struct Reason {
  std::string message, type;
  void Fields(json::Fields& field) {
    field("message", message);
    field("type", type);
  }
};
struct ApiError {
  Reason error;
  std::string type = "error";
  void Fields(json::Fields& field) {
    field("error", error);
    field("type", type);
  }
};

// "/w/<window>/v1/messages" is "/v1/messages" of that window.
std::pair<std::string, std::string> splitWindow(const std::string& path) {
  if (!path.starts_with("/w/")) return {"", path};
  const size_t slash = path.find('/', 3);
  if (slash == path.npos || slash == 3) return {"", path};
  return {path.substr(3, slash - 3), path.substr(slash)};
}

}  // namespace

struct CacheProxy::Observed {
  JournalLine line;
  Instant start;
  std::string body;
  bool answer_told = false;
};

uint16_t CacheProxyPort(const Env& env) {
  const auto port = ParseInt<int>(LookupEnv(env, "ORVANE_CACHE_PROXY_PORT").value_or(""));
  return port && *port >= 1 && *port <= 65535 ? static_cast<uint16_t>(*port) : kDefaultCacheProxyPort;
}

Url CacheProxyUpstream(const Env& env) {
  constexpr std::string_view kName = "ORVANE_CACHE_PROXY_UPSTREAM";
  const std::string text = FirstNonEmpty({LookupEnv(env, kName).value_or(""), kDefaultUpstream});
  const auto url = Url::TryParse(text);
  if (!url || url->scheme.empty() || url->host.empty()) throw Error("invalid {}={}", kName, Quote(text));
  return *url;
}

CacheProxy::CacheProxy(const Path& data_dir, Listener listener, Url upstream, CacheProxyOptions options)
    : upstream_(std::move(upstream)),
      options_(std::move(options)),
      journal_(data_dir / std::string(kJournalName)),
      client_(std::make_unique<http::Client>(
          http::ClientOptions{.tls_handshake_timeout = kTlsHandshakeTimeout, .user_agent = "", .env = options_.env})) {
  url_ = "http://" + listener.Address();
  server_ = std::make_unique<http::Server>(
      std::move(listener),
      http::LoopbackOnly([this](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
        serve(ctx, request, response);
      }),
      http::ServerOptions{.head_timeout = kHeadTimeout});
}

CacheProxy::~CacheProxy() = default;

void CacheProxy::Close(const Context& ctx) {
  closing_ = true;
  if (!server_->Shutdown(ctx)) awaitObserved();
  journal_.Close();
}

// The calls cut off end at once, writing what they saw; a handler that does not is given up on.
void CacheProxy::awaitObserved() {
  auto observed = observed_.Lock();
  if (!observed_ended_.Wait(Timeout(kCutCallsGrace), observed, [&] { return *observed == 0; })) {
    log::Warn("cacheproxy: оборванные вызовы не записаны в журнал", "calls", *observed);
  }
}

Fd CacheProxy::Detach(const Context& ctx) {
  Fd fd = server_->DuplicateListener();
  int domain = 0;
  socklen_t size = sizeof(domain);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) ThrowErrno("cacheproxy: listener");
  if (domain != AF_INET && domain != AF_INET6) throw Error("cacheproxy: listener {} is not TCP", domain);
  Try([&] { Close(ctx); });
  return fd;
}

void CacheProxy::serve(const Context& ctx, http::Request& request, http::ResponseWriter& response) {
  // Claude Code sends no Origin; a web page that posts here does, and would spend the user's key.
  if (request.headers.Has("Origin")) return response.SendError(ctx, 403, "forbidden");
  if (!request.path.starts_with('/')) return response.SendError(ctx, 400, "400 Bad Request: want a path");
  const auto [window, path] = splitWindow(request.path);
  if (request.method == "GET" && path == "/health") return response.Send(ctx, 200, "text/plain; charset=utf-8", "ok");
  const bool observed = request.method == "POST" && path == "/v1/messages" && !request.headers.Has("Content-Encoding");
  if (!observed) return forward(ctx, request, path, response, nullptr);

  // The body is read whole, so it is bounded as an API message is, alone and with every other in flight, for as long
  // as the call lasts.
  rpc::Intake intake(rpc::kMaxMessageBytes, rpc::Intake::Then::kKeep);
  std::string body;
  Observed call;
  call.line.ts = FormatRfc3339Nano(Now());
  call.line.window = window;
  call.start = MonotonicNow();
  if (request.has_body) {
    const auto error = Try([&] { body = intake.ReadBody(ctx, *request.body, request.headers.ContentLength()); });
    if (error) return refuse(ctx, *error, response, call);
  }
  call.line.bytes_in = static_cast<int64_t>(body.size());
  if (const auto beta = request.headers.Values("Anthropic-Beta"); !beta.empty()) {
    const std::string joined = Join(beta, ",");
    call.line.beta = ShortHash(joined);
    call.line.beta_1h = Contains(joined, "extended-cache-ttl");
  }
  ObserveRequest(history_, body, request.headers.Get("X-Claude-Code-Session-Id"), call.line);
  if (!window.empty() && !call.line.session.empty() && options_.on_session) {
    log::TryOrWarn([&] { options_.on_session(call.line.window, call.line.session); },
                   "cacheproxy: смена диалога не принята");
  }
  call.body = std::move(body);
  ++*observed_.Lock();
  const Cleanup written = [&] {
    auto observed = observed_.Lock();
    if (--*observed == 0) observed_ended_.NotifyAll();
  };
  forward(ctx, request, path, response, &call);
}

// Only the path and the query come from the client, and neither can end the URL's authority or begin a fragment.
Url CacheProxy::target(const std::string& path, const std::string& query) const {
  Url url = upstream_;
  const std::string_view base = TrimRight(upstream_.path, "/");
  url.path = base.empty() && path.starts_with('/') ? path : fmt::format("{}/{}", base, TrimLeft(path, "/"));
  url.path = ReplaceAll(url.path, "#", "%23");
  url.query = upstream_.query.empty() || query.empty() ? upstream_.query + query : upstream_.query + "&" + query;
  url.query = ReplaceAll(url.query, "#", "%23");
  url.fragment.clear();
  return url;
}

void CacheProxy::forward(const Context& ctx, http::Request& request, const std::string& path,
                         http::ResponseWriter& response, Observed* observed) {
  http::ClientRequest out{
      .method = request.method, .url = target(path, request.query).ToString(), .headers = request.headers};
  out.headers.RemoveHopByHop();
  for (const char* name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    out.headers.Remove(name);
  }
  out.headers.Set("Host", upstream_.Authority());
  if (observed) {
    out.body = observed->body;
  } else if (request.has_body) {
    out.body_stream = request.body;
  }
  // A body that was streamed cannot be sent twice.
  const bool resendable = observed || !request.has_body;

  std::optional<http::Response> answer;
  for (size_t resends = 0; !answer;) {
    try {
      answer.emplace(client_->RoundTrip(ctx, out));
    } catch (const Error& error) {
      const bool again = !ctx.Done() && resendable && resends < options_.retry_pauses.size() && notSent(error);
      if (!again || !ctx.Sleep(options_.retry_pauses[resends])) return fail(ctx, error, response, observed);
      ++resends;
      if (observed) observed->line.retries = static_cast<int>(resends);
    }
  }

  std::optional<UsageTap> tap;
  if (observed) {
    observed->line.status = answer->status;
    observed->line.request = answer->headers.Get("request-id");
    if (options_.on_limits) {
      log::TryOrDebug([&] { options_.on_limits([&](std::string_view name) { return answer->headers.Get(name); }); },
                      "cacheproxy: лимиты не прочитаны");
    }
    std::string encoding = ToLower(Trim(answer->headers.Get("Content-Encoding")));
    if (encoding == "identity") encoding.clear();
    observed->line.resp_encoding = encoding;
    tap.emplace(answer->headers.Get("Content-Type").starts_with("text/event-stream"), std::move(encoding));
  }
  // The line is written however the answer ends, cut off by either side too.
  const Cleanup journal = [&] {
    if (!observed) return;
    Try([&] { observed->line.usage = tap->Finish(); });
    tell(*observed, *tap);
    if (!ctx.Done()) tellServed(*observed);
    if (ctx.Done() && observed->line.error.empty()) {
      observed->line.error = closing_ ? "cut off as the proxy closed" : "canceled by client";
    }
    write(*observed);
  };

  response.status = answer->status;
  response.headers = answer->headers;
  response.headers.RemoveHopByHop();
  response.Write(ctx, "");  // the head at once: an event stream may be slow to begin
  std::string buffer(kCopyBufferBytes, '\0');
  while (const size_t count = answer->Read(ctx, buffer)) {
    const std::string_view piece(buffer.data(), count);
    if (tap) tap->Feed(piece);
    if (tap) tell(*observed, *tap);
    response.Write(ctx, piece);
  }
  response.trailers = answer->trailers();
}

void CacheProxy::fail(const Context& ctx, const Error& error, http::ResponseWriter& response, Observed* observed) {
  const bool gone = ctx.Done();
  const std::string reason = gone ? "canceled by client" : error.message();
  if (observed) {
    observed->line.status = gone ? 499 : 502;
    observed->line.error = reason;
    write(*observed);
  }
  if (gone) return;
  log::Warn("cacheproxy: апстрим недоступен", "window", observed ? observed->line.window : "", "retries",
            observed ? observed->line.retries : 0, "err", reason);
  const ApiError body{
      .error = {
          .message = fmt::format("Orvane could not reach the Anthropic API ({}). Check your network or VPN.", reason),
          .type = "api_error"}};
  response.Send(ctx, 502, "application/json", json::Encode(body));
}

// A call whose body was not read, answered as the API answers such calls, and journalled as the others are. Only one
// too large in itself is the client's fault: one that found the budget held by others may come again.
void CacheProxy::refuse(const Context& ctx, const Error& error, http::ResponseWriter& response, Observed& observed) {
  const bool busy = error.Is(rpc::ErrInFlightFull);
  const bool too_large = !busy && error.code() == Code::kResourceExhausted;
  const int status = busy ? 503 : too_large ? 413 : 400;
  const std::string message = busy || too_large ? error.message() : "read request body";
  observed.line.status = ctx.Done() ? 499 : status;
  observed.line.error = message;
  write(observed);
  if (ctx.Done()) return;
  if (busy) response.headers.Set("Retry-After", std::to_string(kBusyRetryAfter.count()));
  const ApiError body{.error = {.message = message,
                                .type = busy        ? "overloaded_error"
                                        : too_large ? "request_too_large"
                                                    : "invalid_request_error"}};
  response.Send(ctx, status, "application/json", json::Encode(body));
}

// Before the client can write the answer into its transcript, whose reader must know whose answer it is.
void CacheProxy::tell(Observed& observed, const UsageTap& tap) {
  if (observed.answer_told || tap.AnswerID().empty() || observed.line.window.empty()) return;
  observed.answer_told = true;
  observed.line.answer = tap.AnswerID();  // so that a daemon started again knows whose it was, and what it used
  if (!options_.on_answer) return;
  log::TryOrWarn([&] { options_.on_answer(observed.line.window, tap.AnswerID()); }, "cacheproxy: ответ не записан");
}

void CacheProxy::tellServed(const Observed& observed) {
  const JournalLine& line = observed.line;
  if (!line.Served() || line.answer.empty() || !options_.on_served) return;
  log::TryOrWarn([&] { options_.on_served(line); }, "cacheproxy: ответ не записан");
}

void CacheProxy::write(Observed& observed) {
  observed.line.ms = Milliseconds(MonotonicNow() - observed.start);
  std::string text;
  if (Try([&] { text = json::Encode(observed.line) + "\n"; })) return;
  const std::lock_guard lock(lines_);
  Try([&] { journal_.Write(text); });  // a full disk must not touch the traffic
}

}  // namespace orvane::metering
