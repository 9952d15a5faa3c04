#include "http/client.h"

#include "http/connection_pool.h"
#include "http/proxy.h"

namespace orvane::http {
namespace {

using Framing = MessageWriter::Framing;
using Kind = MessageReader::Kind;

Url checkedUrl(const ClientRequest& request) {
  // A client calls the same few URLs over and over: a caller of an API mostly one.
  thread_local std::pair<std::string, Url> last;
  if (last.first != request.url) last = {request.url, Url::Parse(request.url)};
  const Url& url = last.second;
  if (!IsOneOf(url.scheme, {"http", "https"})) throw Error("unsupported protocol scheme {}", Quote(url.scheme));
  if (url.host.empty()) throw Error("no host in request URL");
  if (!IsToken(request.method)) throw Error("invalid method {}", Quote(request.method));
  return url;
}

// `proxy` is the one that reads the request, if any; one that only tunnels it does not count.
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
  if (request.body_stream) return headers;
  headers.Remove("Content-Length");
  if (!request.body.empty() || IsOneOf(request.method, {"POST", "PUT", "PATCH"})) {
    headers.Add("Content-Length", std::to_string(request.body.size()));
  }
  return headers;
}

std::string requestLine(const ClientRequest& request, const Url& url, const Url* proxy) {
  std::string line = request.method + (proxy ? " http://" + url.Authority() : " ");
  for (const unsigned char c : url.Target()) {
    c > ' ' && c < 0x7F ? line += c : line += fmt::format("%{:02X}", c);
  }
  return line += " HTTP/1.1";
}

// Returns the failure to send when the server hung up early, since it may have said why.
std::optional<Error> send(const Context& ctx, Connection& connection, std::string_view line, const Headers& headers,
                          const ClientRequest& request) {
  const Framing uncounted = request.body_stream ? Framing::kChunked : Framing::kNoBody;
  MessageWriter writer(connection, line, headers, headers.Has("Content-Length") ? Framing::kCounted : uncounted);
  auto error = Try([&] {
    request.body_stream ? void(Copy(ctx, *request.body_stream, writer)) : writer.Write(ctx, request.body);
    writer.Finish(ctx);
  });
  pollfd watched{connection.socket().fd(), POLLIN};
  if (error && (ctx.Done() || ::poll(&watched, 1, 0) <= 0)) throw *error;
  return error;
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
  if (recycle_ && status != 101 && reader_->done() && reader_->keep_alive()) recycle_(std::move(connection_));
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

Response Client::RoundTrip(const Context& ctx, const ClientRequest& request) const {
  const Url url = checkedUrl(request);
  const std::optional<Url> proxy = ProxyFor(pool_->options().env, url);
  const Url* const reading_proxy = proxy && url.scheme == "http" ? &*proxy : nullptr;
  const Headers headers = headersOf(request, url, reading_proxy, pool_->options());
  // A server may close an idle connection just as it is used. Only a request that is harmless twice is sent again.
  const bool repeatable = IsOneOf(request.method, {"GET", "HEAD"}) && !request.body_stream;
  while (true) {
    ctx.Check();
    Response response;
    response.connection_ = pool_->TakeIdle(url);
    const bool reused = response.connection_ != nullptr;
    if (!reused) response.connection_ = pool_->Dial(ctx, url, proxy);
    try {
      const auto cut_short =
          send(ctx, *response.connection_, requestLine(request, url, reading_proxy), headers, request);
      response.readHead(ctx, request.method == "HEAD" ? Kind::kResponseWithoutBody : Kind::kResponse);
      if (!cut_short) response.recycle_ = std::bind_front(&ConnectionPool::PutIdle, pool_, url);
      response.recycleIfDone();
      return response;
    } catch (const Error& error) {
      if (!reused || !repeatable || !(error.Is(ErrUnexpectedEof) || error.errnum())) throw;
    }
  }
}

}  // namespace orvane::http
