// TCP and unix-domain sockets. Addresses are "host:port", with an IPv6 host in brackets.
#pragma once

#include <optional>
#include <string>

#include "base/io.h"
#include "base/path.h"

namespace orvane {

// Every failure to connect is ErrDial; when the name did not resolve it is ErrDns as well.
inline constexpr Sentinel ErrDial{"dial failed"};
inline constexpr Sentinel ErrDns{"no such host"};

class Socket : public Stream {
 public:
  Socket() = default;
  explicit Socket(Fd fd) : Stream(std::move(fd)) { is_socket_ = true; }

  // Two connected ends.
  static std::pair<Socket, Socket> Pair();

  // The peer reads the end of the stream; this side can still read.
  void CloseWrite();

  // Ends both directions and wakes the threads that wait on it. From any thread.
  void Shutdown();

  // Empty for a unix-domain socket.
  std::string PeerAddress() const;

  // What TryRead gives, and when the last of it reached this machine. That is the stamp the system put on it as it
  // came, on a connection that a Listener accepted over TCP, and otherwise the time of the read.
  struct Received {
    size_t count;
    Instant arrived;
  };
  std::optional<Received> TryReceive(std::span<char> buffer);
};

Socket DialTcp(const Context& ctx, std::string_view address);

// Here and in Listener::Unix, the path may be of any length.
Socket DialUnix(const Context& ctx, const Path& path);

// The connections that a Listener accepts have the time their bytes arrived stamped on them (Socket::TryReceive).
class Listener {
 public:
  Listener() = default;
  // A listening socket that was inherited. Throws when `fd` is something else.
  explicit Listener(Fd fd);

  // Port 0 picks a free one; an empty host means every interface.
  static Listener Tcp(std::string_view address);
  // Mode 0600. The file must not exist, and is not removed afterwards.
  static Listener Unix(const Path& path);

  // Nothing when `ctx` ended. Waits out a shortage of descriptors.
  std::optional<Socket> Accept(const Context& ctx);
  // The same, but throws whatever else accept(2) fails with, a connection aborted in the queue aside: for a caller that
  // waits out failures in its own way.
  std::optional<Socket> TryAccept(const Context& ctx);

  std::string Address() const;
  uint16_t Port() const;

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  void Close() { fd_.Close(); }

 private:
  Fd fd_;
};

struct HostPort {
  std::string host, port;
};
// "host:port" or "[::1]:port", the brackets dropped. Throws when the port is missing or the host has colons
// unbracketed.
HostPort SplitHostPort(std::string_view address);
// The same for an authority, such as a Host field, whose port may be left out: "localhost", "[::1]". Null where
// SplitHostPort would throw for colons.
std::optional<HostPort> TrySplitAuthority(std::string_view authority);
std::string JoinHostPort(std::string_view host, std::string_view port);

// "localhost" or a loopback IP address, without brackets.
bool IsLoopbackHost(std::string_view host);

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace orvane
