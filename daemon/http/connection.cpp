#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "http/stillness.h"

namespace orvane::http {
namespace {

constexpr size_t kFirstBufferBytes = 4 * KiB;
constexpr size_t kBulkBufferBytes = 128 * KiB;
// The kernel counts the time since the last data in its own ticks, which may be a few milliseconds long.
constexpr Duration kTickSlack = 10ms;
// A read that returns this long after its last bytes came was late: the process stood still (Stillness), or its thread
// was starved, while bytes waited. A reading thread that waits for bytes takes them far sooner, even on a loaded
// machine.
constexpr Duration kLateRead = 100ms;

// When the last of the client's data reached this machine, by the kernel's count; a FIN, which carries none, leaves it.
Instant lastDataArrived(const Socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) < 0) return Instant::max();
  return MonotonicNow() - std::chrono::milliseconds(info.tcpi_last_data_recv) + kTickSlack;
}

}  // namespace

// The system keeps one stamp for the bytes that it joins as they wait unread, that of the last to come: a head read
// beside the FIN that its client sent once it had given up would take the FIN's time, and the call would get its time
// again. So the kernel's own count of when the last data came, which a FIN leaves alone, stands where it is earlier.
// Data that came after the head, unread, still moves both: on one connection, what came last sets the time.
Instant Connection::arrived() {
  if (!arrival_checked_ && !tls_) arrived_ = std::min(arrived_, lastDataArrived(socket_));
  arrival_checked_ = true;
  return arrived_;
}

// The first bytes of a late read came after the read before it that took all there was, and, had the process run
// meanwhile, it would have read them as they came: so they came no earlier than it last stood still, if it did since,
// or than that read, whichever was later. So may those of a read that came just as the process went on, however fresh
// its last bytes: the client's answer to what the process sent as it went on, its settings on a new connection, joins
// what had waited. A read that came late though the process ran, on a thread that was starved, keeps the time of its
// last bytes.
Instant Connection::firstArrived() {
  const Instant last = arrived();
  if (tls_ || !stood_still_ || stood_still_->second <= since_) return last;
  if (read_at_ - last <= kLateRead && read_at_ - stood_still_->second > kLateRead) return last;
  return std::min(std::max(stood_still_->first, since_), last);
}

Connection::Connection(Socket socket) : socket_(std::move(socket)) { Stillness::Process(); }

void Connection::StartTls(const Context& ctx, const TlsConfig& config, const std::string& server_name) {
  if (!buffered().empty()) throw Error("tls: unexpected bytes before the handshake");
  tls_.emplace(ctx, socket_, config, server_name);
}

size_t Connection::Read(const Context& ctx, std::span<char> buffer) {
  ctx.Check();
  if (buffered().empty()) return receive(ctx, buffer);
  const size_t count = buffered().copy(buffer.data(), buffer.size());
  Consume(count);
  return count;
}

void Connection::Write(const Context& ctx, std::string_view bytes) {
  if (tls_) return tls_->Write(ctx, bytes);
  if (!stalled_) return socket_.Write(ctx, bytes);
  bool stalled = false;
  const Cleanup resumed = [&] {
    if (stalled) stalled_(false);
  };
  while (!bytes.empty()) {
    const size_t count = socket_.TryWrite(bytes);
    bytes.remove_prefix(count);
    if (count > 0 && std::exchange(stalled, false)) stalled_(false);
    if (count > 0) continue;
    if (Poll(stalled ? ctx : ctx.WithTimeout(stall_after_), socket_.fd(), POLLOUT)) continue;
    if (ctx.Done()) throw ctx.Err();
    stalled = true;
    stalled_(true);
  }
}

void Connection::WatchStalls(Duration after, std::function<void(bool)> stalled) {
  stall_after_ = after;
  stalled_ = std::move(stalled);
}

bool Connection::Fill(const Context& ctx, const std::function<void(bool)>& taking) {
  // The buffer grows only while reads fill it, so that idle connections stay cheap.
  const bool was_full = end_ == buffer_.size();
  if (begin_ > 0) std::copy(buffer_.begin() + begin_, buffer_.begin() + end_, buffer_.begin());
  end_ -= std::exchange(begin_, 0);
  if (end_ == buffer_.size() || (was_full && buffer_.size() < kBulkBufferBytes)) {
    buffer_.resize(std::max(2 * buffer_.size(), kFirstBufferBytes));
  }
  const size_t count = receive(ctx, std::span(buffer_).subspan(end_), taking);
  end_ += count;
  return count > 0;
}

size_t Connection::receive(const Context& ctx, std::span<char> buffer, const std::function<void(bool)>& taking) {
  if (tls_) {
    const size_t count = tls_->Read(ctx, buffer);
    arrived_ = MonotonicNow();
    return count;
  }
  const auto tell = [&](bool now) {
    if (taking) taking(now);
  };
  // A read that came back short emptied the socket, and one now would most likely find nothing: wait first. What has
  // arrived is still taken when `ctx` has ended.
  if (drained_) {
    tell(false);
    Poll(ctx, socket_.fd(), POLLIN);
  }
  while (true) {
    tell(true);
    const Instant reading = MonotonicNow();
    if (const auto received = socket_.TryReceive(buffer)) {
      drained_ = received->count < buffer.size();
      arrived_ = received->arrived;
      arrival_checked_ = false;
      read_at_ = MonotonicNow();
      stood_still_ = Stillness::Process().Last(read_at_);
      since_ = std::exchange(emptied_, drained_ ? reading : emptied_);
      return received->count;
    }
    tell(false);
    if (!Poll(ctx, socket_.fd(), POLLIN)) throw ctx.Err();
  }
}

}  // namespace orvane::http
