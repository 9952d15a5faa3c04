/*
 * Opens TCP and unix-domain stream sockets, as a client or a listener, and cuts and joins the
 * addresses they use. Dialling and listening both turn an address into an Endpoint, then hand it
 * to connectTo or listenOn. New sockets start non-blocking, so connecting and accepting wait in
 * Poll or Sleep, which also end with the Context. Helpers throw plain errors, and the public dial
 * and listen functions catch them to add the address. Dialled and accepted connections both pass
 * through connected() for their options.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "base/text.h"

namespace orvane {
namespace {

constexpr Duration kRetryPause = 20ms;

// A socket address of whichever family, with its true length. The storage starts zeroed, which
// ends a unix path that is copied in without its terminator. It has to outlive the connect or bind
// that uses it, since `folder` closes with it.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  File folder;  // keeps a shortened unix address valid

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Gives an empty list for every kind of failure, so callers check what they want to report
// separately beforehand.
std::vector<Endpoint> lookUp(const HostPort& address, int flags) {
  // Naming the socket type keeps each address from being listed once per protocol.
  const addrinfo hints{.ai_flags = flags | AI_NUMERICSERV, .ai_socktype = SOCK_STREAM};
  addrinfo* list;
  if (::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list) != 0) return {};
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    Endpoint& endpoint = endpoints.emplace_back();
    std::memcpy(&endpoint.storage, entry->ai_addr, endpoint.size = entry->ai_addrlen);
  }
  ::freeaddrinfo(list);
  return endpoints;
}

// Tries the cheap answers first: a numeric address, then localhost, and only then the resolver.
// The port is checked before them, so that an empty list can be blamed on the host.
std::vector<Endpoint> resolve(const Context& ctx, HostPort address) {
  if (!ParseInt<uint16_t>(address.port)) throw Error("address {}: invalid port", address.port);
  if (auto numeric = lookUp(address, AI_NUMERICHOST); !numeric.empty()) return numeric;
  if (EqualFold(address.host, "localhost")) {
    auto loopback = lookUp({"127.0.0.1", address.port}, AI_NUMERICHOST);
    std::ranges::move(lookUp({"::1", address.port}, AI_NUMERICHOST), std::back_inserter(loopback));
    return loopback;
  }
  // The resolver cannot be interrupted, so it gets a thread that nobody has to wait for.
  struct Lookup {
    std::vector<Endpoint> endpoints;
    Latch done;
  };
  // Owned by the thread and the caller together: when `ctx` ends first, the caller leaves and the
  // thread still has somewhere to write. The thread takes its own copy of `address` for the same
  // reason.
  const auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, address] {
    lookup->endpoints = lookUp(address, 0);
    // Set last, as the caller reads `endpoints` without a lock once the latch opens.
    lookup->done.Set();
  }).detach();
  if (!lookup->done.Wait(ctx)) throw ctx.Err();
  if (lookup->endpoints.empty()) throw Error(ErrDns).Wrap("lookup {}", address.host);
  return std::move(lookup->endpoints);
}

// An address holds only 107 bytes of a path; a longer one is reached through its folder's descriptor.
Endpoint unixEndpoint(const Path& path) {
  Endpoint endpoint{.size = sizeof(sockaddr_un)};
  auto& address = reinterpret_cast<sockaddr_un&>(endpoint.storage);
  std::string name = path;
  // A 200-byte path ending in "/daemon.sock", with its folder open as descriptor 7, becomes
  // "/proc/self/fd/7/daemon.sock", 27 bytes. The comparison is >= to leave room for the
  // terminating null.
  if (name.size() >= sizeof address.sun_path) {
    endpoint.folder = File::Open(DirName(path), O_PATH | O_DIRECTORY);
    name = fmt::format("/proc/self/fd/{}/{}", endpoint.folder.fd(), BaseName(path));
  }
  // Still too long when the last name alone fills the address; the folder's descriptor cannot
  // shorten that.
  if (name.size() >= sizeof address.sun_path) throw Error::System(ENAMETOOLONG, "socket");
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, name.size());
  return endpoint;
}

// Failure is ignored on purpose of use: connected() also sets TCP_NODELAY on unix sockets, which
// do not have it.
void switchOn(int fd, int level, int option) {
  const int on = 1;
  ::setsockopt(fd, level, option, &on, sizeof on);
}

int socketOption(int fd, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) < 0) ThrowErrno("getsockopt");
  return value;
}

Fd newSocket(const Endpoint& endpoint) {
  Fd fd(::socket(endpoint.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) ThrowErrno("socket");
  return fd;
}

Socket connected(Fd fd) {
  switchOn(fd.get(), IPPROTO_TCP, TCP_NODELAY);
  switchOn(fd.get(), SOL_SOCKET, SO_KEEPALIVE);
  return Socket(std::move(fd));
}

// A non-blocking connect either finishes at once, goes on in the background (EINPROGRESS), or is
// refused for now by a full unix backlog (EAGAIN), the one case that calls connect again.
Socket connectTo(const Context& ctx, Endpoint& endpoint) {
  Fd fd = newSocket(endpoint);
  while (::connect(fd.get(), endpoint.get(), endpoint.size) < 0) {
    if (errno == EINPROGRESS) {
      if (!Poll(ctx, fd.get(), POLLOUT)) throw ctx.Err();
      // Becoming writable means only that the attempt is over; SO_ERROR tells how, with 0 for
      // connected.
      if (const int errnum = socketOption(fd.get(), SO_ERROR)) throw Error::System(errnum, "connect");
      break;
    }
    if (errno != EAGAIN) ThrowErrno("connect");
    if (!ctx.Sleep(kRetryPause)) throw ctx.Err();  // the backlog of a unix socket is full
  }
  return connected(std::move(fd));
}

Fd listenOn(Endpoint& endpoint) {
  Fd fd = newSocket(endpoint);
  // Lets a restarted listener bind its port while old connections on it linger in TIME_WAIT.
  switchOn(fd.get(), SOL_SOCKET, SO_REUSEADDR);
  // Has to come before bind, which creates the socket's file with the mode of the socket. A chmod
  // afterwards would leave a moment with wider access.
  if (endpoint.storage.ss_family == AF_UNIX) ::fchmod(fd.get(), kPrivateFile);
  if (::bind(fd.get(), endpoint.get(), endpoint.size) < 0) ThrowErrno("bind");
  if (::listen(fd.get(), SOMAXCONN) < 0) ThrowErrno("listen");
  return fd;
}

// `query` is getsockname or getpeername, which share a signature. An unconnected socket, a unix
// one and a failed conversion all give an empty string.
std::string addressOf(int fd, decltype(::getsockname) query) {
  Endpoint endpoint;
  char host[NI_MAXHOST], port[NI_MAXSERV];
  const bool known = query(fd, endpoint.get(), &endpoint.size) == 0 && endpoint.storage.ss_family != AF_UNIX &&
                     ::getnameinfo(endpoint.get(), endpoint.size, host, sizeof host, port, sizeof port,
                                   NI_NUMERICHOST | NI_NUMERICSERV) == 0;
  return known ? JoinHostPort(host, port) : "";
}

}  // namespace

std::pair<Socket, Socket> Socket::Pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) ThrowErrno("socketpair");
  return {Socket(Fd(ends[0])), Socket(Fd(ends[1]))};
}

void Socket::CloseWrite() { ::shutdown(fd(), SHUT_WR); }

// The descriptor stays open, so its number cannot be reused under a thread that still waits on it.
void Socket::Shutdown() { ::shutdown(fd(), SHUT_RDWR); }

std::string Socket::PeerAddress() const { return addressOf(fd(), ::getpeername); }

// Nothing means no bytes are waiting yet; with a buffer that is not empty, a count of 0 is the end
// of the stream.
std::optional<Socket::Received> Socket::TryReceive(std::span<char> buffer) {
  iovec vector{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{.msg_iov = &vector, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  // Received descriptors are close-on-exec from the start, so a program started before the loop
  // below closes them does not inherit them.
  const ssize_t count = TEMP_FAILURE_RETRY(::recvmsg(fd(), &message, MSG_CMSG_CLOEXEC));
  if (count < 0) {
    if (errno != EAGAIN) ThrowErrno("read");
    return std::nullopt;
  }
  // Starts as the time of the read, and stays so when no stamp came along.
  Received received{static_cast<size_t>(count), MonotonicNow()};
  for (cmsghdr* field = CMSG_FIRSTHDR(&message); field; field = CMSG_NXTHDR(&message, field)) {
    if (field->cmsg_level != SOL_SOCKET) continue;
    if (field->cmsg_type == SCM_RIGHTS) {
      // Descriptors that a local peer sent along, which a plain read would have dropped.
      const size_t passed_count = (field->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      // With two descriptors on a 64-bit system, cmsg_len is 16 + 8 = 24, and (24 - 16) / 4 gives
      // 2.
      for (size_t i = 0; i < passed_count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(field) + i * sizeof(int), sizeof passed);
        ::close(passed);
      }
      continue;
    }
    if (field->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(field), sizeof stamp);
    // The stamp is on the wall clock. One that the clock was set back past reads as just now.
    const Duration age = Now() - (FromUnixSeconds(stamp.tv_sec) + Duration(stamp.tv_nsec));
    // Only the age crosses from the wall clock to the monotonic one: bytes stamped 30 ms ago get
    // an arrival 30 ms before the read.
    if (age > Duration::zero()) received.arrived -= age;
  }
  return received;
}

Socket DialTcp(const Context& ctx, std::string_view address) try {
  HostPort target = SplitHostPort(address);
  if (target.host.empty()) target.host = "localhost";
  std::optional<Error> first_error;
  for (Endpoint& endpoint : resolve(ctx, target)) {
    try {
      return connectTo(ctx, endpoint);
    } catch (const Error& error) {
      if (!first_error) first_error = error;
    }
  }
  throw first_error.value_or(Error(ErrDns));
} catch (const Error& error) {
  throw error.Wrap("dial tcp {}", address).WithSentinel(ErrDial);
}

Socket DialUnix(const Context& ctx, const Path& path) try {
  Endpoint endpoint = unixEndpoint(path);
  return connectTo(ctx, endpoint);
} catch (const Error& error) {
  throw error.Wrap("dial unix {}", path).WithSentinel(ErrDial);
}

Listener::Listener(Fd fd) : fd_(std::move(fd)) {
  // Checked before anything is changed on a descriptor that may belong to something else.
  if (!socketOption(fd_.get(), SO_ACCEPTCONN)) throw Error("descriptor {} is not a listening socket", fd_.get());
  // Accepted connections inherit it, with the bytes that came before they were accepted.
  switchOn(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS);
  // Another process may share the socket and take the connection that Poll announced; accept then
  // returns EAGAIN instead of blocking past the end of `ctx`.
  SetNonBlocking(fd_.get());
  SetCloseOnExec(fd_.get(), true);
}

Listener Listener::Tcp(std::string_view address) try {
  HostPort local = SplitHostPort(address);
  if (local.host.empty()) local.host = "0.0.0.0";
  return Listener(listenOn(resolve({}, local).at(0)));
} catch (const Error& error) {
  throw error.Wrap("listen tcp {}", address);
}

Listener Listener::Unix(const Path& path) try {
  Endpoint endpoint = unixEndpoint(path);
  return Listener(listenOn(endpoint));
} catch (const Error& error) {
  throw error.Wrap("listen unix {}", path);
}

std::optional<Socket> Listener::Accept(const Context& ctx) {
  while (Poll(ctx, fd(), POLLIN)) {
    if (Fd peer{::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC)}) return connected(std::move(peer));
    // The descriptor cannot accept at all, so trying again would never end.
    if (errno == EBADF || errno == EINVAL) ThrowErrno("accept");
    // A waiting connection keeps the listener readable, so without the pause a lack of descriptors
    // (EMFILE) would spin here. If `ctx` ends during the sleep, the next Poll notices.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) ctx.Sleep(kRetryPause);
  }
  return std::nullopt;
}

std::optional<Socket> Listener::TryAccept(const Context& ctx) {
  while (Poll(ctx, fd(), POLLIN)) {
    if (Fd peer{::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC)}) return connected(std::move(peer));
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) ThrowErrno("accept");
  }
  return std::nullopt;
}

std::string Listener::Address() const { return addressOf(fd(), ::getsockname); }

uint16_t Listener::Port() const { return ParseInt<uint16_t>(SplitHostPort(Address()).port).value_or(0); }

HostPort SplitHostPort(std::string_view address) {
  // "[::1]" has colons but no port, hence the second test. "localhost:" passes, with an empty
  // port.
  if (!Contains(address, ":") || address.ends_with(']')) throw Error("address {}: missing port in address", address);
  auto split = TrySplitAuthority(address);
  if (!split) throw Error("address {}: too many colons in address", address);
  return std::move(*split);
}

std::optional<HostPort> TrySplitAuthority(std::string_view authority) {
  std::string_view host = authority, port;
  // The last colon begins the port, unless it lies within the brackets of an IPv6 address.
  if (const size_t colon = authority.rfind(':'); colon != authority.npos && !authority.ends_with(']')) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // "[::1]:7333" arrives here as "[::1]" and "7333". For "a:b:c" the host is "a:b", whose colon
  // without brackets makes the cut ambiguous.
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (Contains(host, ":")) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

// The reverse of SplitHostPort: "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  return Contains(host, ":") ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

bool IsLoopbackHost(std::string_view host) {
  const std::string text(host);
  if (in_addr v4; ::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr) >> 24 == 127;
  if (in6_addr v6; ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return EqualFold(host, "localhost");
}

uint16_t FreeLoopbackPort() { return Listener::Tcp("127.0.0.1:0").Port(); }

}  // namespace orvane
