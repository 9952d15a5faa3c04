// A socket, perhaps under TLS, with the bytes that were read ahead from it. Without TLS, one thread may read while
// another writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/net.h"
#include "http/tls.h"

namespace orvane::http {

// What a write that never waits managed: nothing, a part, whose rest the writer then owes, or all of it.
enum class Sent { kNothing, kPart, kWhole };

class Connection : public Reader, public Writer {
 public:
  explicit Connection(Socket socket);
  Connection(const Connection&) = delete;

  // From here on everything goes through TLS; see TlsSession.
  void StartTls(const Context& ctx, const TlsConfig& config, const std::string& server_name);

  // Hands out what was read ahead first.
  size_t Read(const Context& ctx, std::span<char> buffer) override;
  void Write(const Context& ctx, std::string_view bytes) override;
  // From here on, `stalled` is told true when a write has waited `after` without the peer taking a byte, and false once
  // it takes some or the write ends. Not under TLS. Null stops it.
  void WatchStalls(Duration after, std::function<void(bool)> stalled);
  // Never waits: writes what the socket takes now, and nothing under TLS, whose records a write may not cut short.
  size_t TryWrite(std::string_view bytes) { return tls_ ? 0 : socket_.TryWrite(bytes); }
  size_t TryWrite(std::span<const std::string_view> pieces) { return tls_ ? 0 : socket_.TryWrite(pieces); }

  // Adds to buffered(). False at the end of the stream. What has already arrived is taken even when `ctx` has ended.
  // `taking`, where given, is told true before each read that may take bytes off the socket and false before each wait
  // for more, so that another thread can tell, by looking at the socket first and then at what it was told, whether
  // bytes have come that are not yet in buffered(). Not under TLS, whose reads wait within.
  bool Fill(const Context& ctx, const std::function<void(bool)>& taking = nullptr);
  std::string_view buffered() const { return std::string_view(buffer_).substr(begin_, end_ - begin_); }
  void Consume(size_t count) { begin_ += count; }
  // When the bytes of the last read from the socket reached this machine (Socket::TryReceive): a request's head
  // arrived no later than the read that completed it, which may be long before a busy server got round to it.
  Instant arrived();
  // When the first bytes of the last read reached this machine, as far as it can tell, where arrived() says when the
  // last did. They are one for a read that came as its bytes did; but the system stamps the
  // bytes that wait together with the time of the last, so when the read came long after that, because the process
  // stood still, its first bytes may have waited since the process stopped, or since the read before that took all
  // that there was, whichever was later; so may those of a read that came just as the process went on.
  Instant firstArrived();

  // For CloseWrite and Shutdown.
  Socket& socket() { return socket_; }

 private:
  size_t receive(const Context& ctx, std::span<char> buffer, const std::function<void(bool)>& taking = nullptr);

  Socket socket_;
  std::optional<TlsSession> tls_;
  Duration stall_after_{};
  std::function<void(bool)> stalled_;
  std::string buffer_;
  size_t begin_ = 0, end_ = 0;
  bool drained_ = false;  // the last read took all that had arrived
  Instant arrived_ = MonotonicNow();
  bool arrival_checked_ = false;  // against the kernel's count, since the last read
  Instant read_at_ = arrived_;    // when the last read returned
  Instant emptied_ = arrived_;    // when the last read that took all that had come began: what came later is unread
  Instant since_ = arrived_;      // `emptied_` before the last read
  // When the process last stood still, as of the last read: from when, and until when.
  std::optional<std::pair<Instant, Instant>> stood_still_;
};

}  // namespace orvane::http
