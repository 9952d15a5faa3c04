/*
 * Keeps connections whose last exchange is over so that later requests to the same origin can skip
 * dialling, and dials new ones, through a proxy where one is given. The idle ones sit in a map
 * from origin to a list in order of return, under one lock; the TLS configuration has a lock of
 * its own. Dialling does not look at the idle map, so a caller that gets null from it has to dial
 * for itself.
 */
#include "http/connection_pool.h"

#include "base/crypto.h"

namespace orvane::http {
namespace {

constexpr size_t kMaxIdlePerOrigin = 32;
constexpr Duration kIdleLifetime = 90s;

// An idle connection has nothing to say: if it is readable, the server has closed it.
bool isQuiet(Connection& connection) {
  // With a zero timeout this never waits. A hang-up or a failed poll also gives a nonzero result,
  // so such a connection is not reused.
  pollfd watched{connection.socket().fd(), POLLIN};
  return connection.buffered().empty() && ::poll(&watched, 1, 0) == 0;
}

void openTunnel(const Context& ctx, Connection& connection, const Url& proxy, const std::string& address) {
  Headers headers{{"Host", address}};
  if (!proxy.user_info.empty()) headers.Add("Proxy-Authorization", BasicAuthorization(proxy));
  MessageWriter(connection, fmt::format("CONNECT {} HTTP/1.1", address), headers, MessageWriter::Framing::kNoBody)
      .Finish(ctx);
  const MessageHead head = MessageReader(connection, MessageReader::Kind::kResponseWithoutBody).ReadHead(ctx);
  // Integer division takes any status from 200 to 299: 204 / 100 is 2, while 407 / 100 is 4 and
  // throws.
  if (head.status / 100 != 2) throw Error("proxy answered {} {}", head.status, head.reason);
}

// A limit of ours that ran out is no reason for the caller to believe that its own deadline has passed.
Error withoutDeadlineCode(const Context& ctx, const Error& error) {
  return error.code() == Code::kDeadlineExceeded && !ctx.Done() ? error.WithCode(Code::kUnavailable) : error;
}

}  // namespace

std::string BasicAuthorization(const Url& url) {
  const std::string credentials = PathUnescape(url.user_info).value_or(url.user_info);
  // Basic credentials need a colon even without a password: "ann" is encoded as "ann:".
  return "Basic " + Base64(Contains(url.user_info, ":") ? credentials : credentials + ":");
}

std::string ConnectionPool::OriginOf(const Url& url) { return url.scheme + "://" + url.Address(); }

std::unique_ptr<Connection> ConnectionPool::TakeIdle(std::string_view origin) {
  auto idle = idle_.Lock();
  const Instant oldest = MonotonicNow() - kIdleLifetime;
  // Expiry has no timer: each call here drops what is too old, for every origin.
  for (auto& [_, kept] : *idle) std::erase_if(kept, [&](const Idle& entry) { return entry.since < oldest; });
  std::erase_if(*idle, [&](const auto& entry) { return entry.second.empty() && entry.first != origin; });
  const auto kept = idle->find(origin);
  if (kept == idle->end()) return nullptr;
  // The newest is at the back and is tried first; those the server has closed are dropped on the
  // way.
  while (!kept->second.empty()) {
    std::unique_ptr<Connection> connection = std::move(kept->second.back().connection);
    kept->second.pop_back();
    if (isQuiet(*connection)) return connection;
  }
  return nullptr;
}

void ConnectionPool::PutIdle(std::string_view origin, std::unique_ptr<Connection> connection) {
  auto idle = idle_.Lock();
  auto kept = idle->find(origin);
  if (kept == idle->end()) kept = idle->emplace(origin, std::vector<Idle>()).first;
  // Beyond the cap the connection is not kept, and closes as its pointer is destroyed.
  if (kept->second.size() < kMaxIdlePerOrigin) kept->second.push_back({std::move(connection), MonotonicNow()});
}

void ConnectionPool::CloseIdle() {
  std::map<std::string, std::vector<Idle>, std::less<>> closed;
  std::swap(closed, *idle_.Lock());
}  // closed here, outside the lock

std::unique_ptr<Connection> ConnectionPool::Dial(const Context& ctx, const Url& url, const std::optional<Url>& proxy) {
  const bool secure = url.scheme == "https";
  std::unique_ptr<Connection> connection;
  try {
    // One limit covers both the TCP connection and the proxy's answer to CONNECT; the handshake
    // below gets its own.
    const Context dialling = ctx.WithTimeout(options_.dial_timeout);
    connection = std::make_unique<Connection>(DialTcp(dialling, (proxy ? *proxy : url).Address()));
    if (proxy && secure) openTunnel(dialling, *connection, *proxy, url.Address());
  } catch (const Error& error) {
    throw withoutDeadlineCode(ctx, proxy ? error.Wrap("proxyconnect").WithSentinel(ErrDial) : error);
  }
  if (secure) startTls(ctx, *connection, url.host);
  return connection;
}

void ConnectionPool::startTls(const Context& ctx, Connection& connection, const std::string& host) {
  const TlsConfig config = [&] {
    // Built at the first need and then reused; the lock is released before the handshake, so a
    // slow server holds up no other.
    auto tls = tls_.Lock();
    return *tls ? *tls : *tls = ClientTlsConfig(options_.env);
  }();
  try {
    connection.StartTls(ctx.WithTimeout(options_.tls_handshake_timeout), config, host);
  } catch (const Error& error) {
    if (error.Is(ErrDeadlineExceeded) && !ctx.Done()) throw Error(ErrTlsHandshakeTimeout);
    throw;
  }
}

}  // namespace orvane::http
