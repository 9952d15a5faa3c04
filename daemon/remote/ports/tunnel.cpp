#include "remote/ports/tunnel.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "base/tasks.h"
#include "base/url.h"
#include "http/http1.h"

namespace orvane::remote {
namespace {

constexpr Duration kDialLimit = 10s;
constexpr size_t kCopyBufferBytes = 128 * KiB;
constexpr std::string_view kUpgradeLines = "Connection: Upgrade\r\nUpgrade: orvane-tcp\r\n\r\n";
// How often, at least, a write that waits for its reader looks whether the reader has taken any of what was written.
constexpr Duration kTakenCheck = 1s;

// How many of the bytes written to `socket` its peer has yet to take, by the kernel's count. A reader that takes them
// slowly has the buffers on the way take more only now and then, as much as a minute apart at 2 KiB a second, while its
// side's kernel takes what it has room for between those.
size_t untaken(const Socket& socket) {
  int count = 0;
  return ::ioctl(socket.fd(), SIOCOUTQ, &count) < 0 ? 0 : count;
}

// Writes all of `bytes` to `to`, which is never under TLS, while the reader takes them, however slowly; each time it is
// seen to have taken some, they have been carried. Its waits end when the socket is shut down.
void handOn(http::Connection& to, std::string_view bytes, TunnelTraffic& traffic) {
  // Of what was written to the socket before, and since, how much the peer had taken when last looked at.
  size_t written = untaken(to.socket()), taken = 0;
  while (!bytes.empty()) {
    if (const size_t count = to.TryWrite(bytes)) {
      bytes.remove_prefix(count);
      written += count;
      continue;
    }
    Poll(Timeout(kTakenCheck), to.socket().fd(), POLLOUT);
    const size_t before = std::exchange(taken, written - untaken(to.socket()));
    if (taken != before) traffic.last_data = MonotonicNow();
  }
}

// Its waits take no context: they end when the sockets are shut down.
void pump(http::Connection& from, http::Connection& to, TunnelTraffic& traffic, std::atomic<Instant>& last_sent) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
  while (const size_t count = from.Read({}, {buffer.get(), kCopyBufferBytes})) {
    const Instant now = MonotonicNow();
    traffic.last_data = now;
    last_sent = now;
    ++traffic.handing_on;
    const Cleanup handed_on = [&] {
      traffic.last_data = MonotonicNow();
      --traffic.handing_on;
    };
    handOn(to, {buffer.get(), count}, traffic);
  }
  to.socket().CloseWrite();
}

}  // namespace

std::string TunnelPath(const TunnelTarget& target) {
  return fmt::format("{}{}/{}", kTunnelPrefix, PathEscape(target.session_id), target.port);
}

std::optional<TunnelTarget> ParseTunnelRequest(const http::Request& request) {
  const bool upgrades = request.method == "GET" && EqualFold(request.headers.Get("Upgrade"), "orvane-tcp") &&
                        request.headers.HasToken("Connection", "upgrade");
  if (!upgrades || !request.path.starts_with(kTunnelPrefix)) return std::nullopt;
  const Halves parts = Cut(TrimPrefix(request.path, kTunnelPrefix), "/");
  const TunnelTarget target{PathUnescape(parts.before).value_or(""), ParseInt<uint16_t>(parts.after).value_or(0)};
  if (target.session_id.empty() || target.port == 0 || parts.after.starts_with('+')) return std::nullopt;
  return target;
}

std::unique_ptr<http::Connection> DialTunnel(const Context& ctx, const std::string& node_address,
                                             const TunnelTarget& target) {
  const Context dialling = ctx.WithTimeout(kDialLimit);
  auto connection = std::make_unique<http::Connection>(DialTcp(dialling, node_address));
  connection->Write(dialling,
                    fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}", TunnelPath(target), node_address, kUpgradeLines));
  const http::MessageHead head =
      http::MessageReader(*connection, http::MessageReader::Kind::kResponseWithoutBody).ReadHead(dialling);
  if (head.status == 101) return connection;
  if (head.status == 429) throw Error(ErrNoRoom, fmt::format("{}: {} {}", ErrNoRoom.text, head.status, head.reason));
  if (head.status != 403 && head.status != 404) throw Error("node tunnel: {} {}", head.status, head.reason);
  throw Error(ErrRefused, fmt::format("{}: {} {}", ErrRefused.text, head.status, head.reason));
}

std::unique_ptr<http::Connection> AcceptTunnel(const Context& ctx, http::ResponseWriter& response) {
  auto connection = response.Hijack();
  connection->Write(ctx, fmt::format("HTTP/1.1 101 Switching Protocols\r\n{}", kUpgradeLines));
  return connection;
}

void Splice(const Context& ctx, http::Connection& a, http::Connection& b, Duration half_close_idle,
            TunnelTraffic* given_traffic) {
  CancelScope tunnel(ctx);
  const OnCancel close_both(tunnel, [&] {
    a.socket().Shutdown();
    b.socket().Shutdown();
  });
  TunnelTraffic own_traffic;
  TunnelTraffic& traffic = given_traffic ? *given_traffic : own_traffic;
  Latch half_closed;
  InParallel(2, [&](size_t direction) {
    const auto error = Try(
        [&] { direction == 0 ? pump(a, b, traffic, traffic.last_asked) : pump(b, a, traffic, traffic.last_answered); });
    // The first direction to finish stays to watch over the other.
    if (!error && half_closed.Set()) {
      while (tunnel.context().Sleep(half_close_idle / 4) &&
             MonotonicNow() - traffic.last_data.load() < half_close_idle) {
      }
    }
    tunnel.Cancel();
  });
}

}  // namespace orvane::remote
