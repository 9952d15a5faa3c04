// One TCP connection to a window's port, carried over the node's HTTP endpoint: the hub asks for
// "/orvane.tcp/<window>/<port>" with an Upgrade, the node answers 101, and from then on the bytes pass unframed.
#pragma once

#include <atomic>

#include "http/handler.h"

namespace orvane::remote {

inline constexpr char kTunnelPrefix[] = "/orvane.tcp/";
inline constexpr Sentinel ErrRefused{"node refused the port"};
inline constexpr Sentinel ErrNoRoom{"node has no room for another tunnel"};

struct TunnelTarget {
  std::string session_id;
  uint16_t port = 0;

  auto operator<=>(const TunnelTarget&) const = default;
};

std::string TunnelPath(const TunnelTarget& target);

// Nothing unless it is a well-formed request for a tunnel.
std::optional<TunnelTarget> ParseTunnelRequest(const http::Request& request);

// The hub's end. Throws ErrRefused when the node has no such window or port, and ErrNoRoom when it carries as many
// tunnels as it may.
std::unique_ptr<http::Connection> DialTunnel(const Context& ctx, const std::string& node_address,
                                             const TunnelTarget& target);

// The node's end.
std::unique_ptr<http::Connection> AcceptTunnel(const Context& ctx, http::ResponseWriter& response);

inline constexpr Duration kHalfCloseIdle = 120s;

// What a tunnel's bytes do as they pass, for another thread to see.
struct TunnelTraffic {
  // When bytes were last read, or last taken by the side that they were read for, either way.
  std::atomic<Instant> last_data = MonotonicNow();
  // The directions that hold bytes which they have read and their side has not yet taken all of: a reader that takes
  // them slowly lets the buffers on the way take more only now and then, seconds apart.
  std::atomic<int> handing_on = 0;
  // When the first of the two sides that Splice joins last sent bytes, and when the second did: at the hub, the client
  // and the server that it reaches. A client whose last bytes have had no answer may be waiting for one.
  std::atomic<Instant> last_asked = Instant(), last_answered = Instant();
};

// Copies both ways until both have ended, one fails or `ctx` ends. The end of one direction is passed on as a
// half-close, and only from then on is there a limit to silence. `traffic`, when given, is kept up to date.
void Splice(const Context& ctx, http::Connection& a, http::Connection& b, Duration half_close_idle = kHalfCloseIdle,
            TunnelTraffic* traffic = nullptr);

}  // namespace orvane::remote
