/*
 * Wraps descriptors in owners, waits on them in a way that another thread can interrupt, and
 * builds byte streams on top. A Stream tries its system call and falls back on Poll, which watches
 * the caller's descriptors together with an eventfd belonging to the waiting thread; a stop
 * request writes to that eventfd. BufferedReader keeps its unread bytes between begin_ and end_ of
 * one buffer: fill adds at the end, take hands out views from the front, and the next fill may
 * move or reallocate what those views point to.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace orvane {
namespace {

constexpr size_t kCopyBytes = 64 * KiB;
constexpr size_t kFirstBufferBytes = 4 * KiB;
// An empty buffer above this size is cut back to kCopyBytes, not to this.
constexpr size_t kKeptBufferBytes = 256 * KiB;
// A poll of this many descriptors, with the thread's bell, needs no memory of its own: most watch one or two.
constexpr size_t kInlinePolledFds = 4;
// More pieces than a gathering write ever gets.
constexpr size_t kMaxWrittenPieces = 8;

// What a cancelling thread rings to interrupt this thread's poll.
int threadBell() {
  thread_local const Bell bell;
  return bell.fd();
}

void pollOnce(const Context& ctx, std::span<pollfd> fds) {
  // A deadline already past gives 0, since ppoll refuses a negative time. 2.5 s left becomes {2,
  // 500000000}.
  const Duration left = std::max(Duration(0), ctx.deadline() - MonotonicNow());
  const timespec limit{left / 1s, (left % 1s).count()};
  if (::ppoll(fds.data(), fds.size(), ctx.has_deadline() ? &limit : nullptr, nullptr) < 0 && errno != EINTR) {
    ThrowErrno("poll");
  }
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // The old descriptor closes when `previous` goes out of scope. Moving an Fd onto itself keeps
  // it: Release leaves -1, which the exchange swaps for the same number.
  const Fd previous(std::exchange(fd_, other.Release()));
  return *this;
}

Bell::Bell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) ThrowErrno("eventfd");
}

void Bell::Ring() const { ::eventfd_write(fd_.get(), 1); }

bool Bell::Answer() const {
  // Reading resets the counter, so three rings make one true answer. With none, the non-blocking
  // read fails at once.
  eventfd_t rings = 0;
  return ::eventfd_read(fd_.get(), &rings) == 0 && rings > 0;
}

Fd Fd::Duplicate(int fd) {
  // The copy is numbered 3 or above, so it cannot take the place of a closed standard stream.
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) ThrowErrno("dup");
  return copy;
}

void Fd::Close() {
  if (fd_ >= 0) ::close(Release());
}

void SetCloseOnExec(int fd, bool on) {
  if (::fcntl(fd, F_SETFD, on ? FD_CLOEXEC : 0) < 0) ThrowErrno("fcntl");
}

void SetNonBlocking(int fd) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) ThrowErrno("fcntl");
}

Pipe Pipe::Open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) ThrowErrno("pipe");
  return {Fd(ends[0]), Fd(ends[1])};
}

bool Poll(const Context& ctx, std::span<pollfd> fds) {
  // ppoll skips a negative descriptor, so a context that cannot be stopped needs no bell.
  const int bell = ctx.token().stop_possible() ? threadBell() : -1;
  // Runs in the cancelling thread, or right here if the stop was already requested. Its destructor
  // waits for a running callback, so no ring comes after the return.
  const std::stop_callback ring(ctx.token(), [bell] { ::eventfd_write(bell, 1); });
  std::array<pollfd, kInlinePolledFds> nearby;
  std::vector<pollfd> many;
  // One place is for the bell: three descriptors fit in the array, four need a vector of five.
  if (fds.size() >= nearby.size()) many.resize(fds.size() + 1);
  const std::span<pollfd> watched = many.empty() ? std::span(nearby).first(fds.size() + 1) : std::span(many);
  std::ranges::copy(fds, watched.begin());
  watched.back() = {bell, POLLIN, 0};
  // A stop that comes after this check still leaves the bell rung, so ppoll returns at once and
  // the loop checks again.
  while (!ctx.Done()) {
    pollOnce(ctx, watched);
    // Emptied here, or a ring left over from an earlier wait on this thread would wake every later
    // one.
    if (eventfd_t rings; watched.back().revents) ::eventfd_read(bell, &rings);
    std::copy_n(watched.begin(), fds.size(), fds.begin());
    if (std::ranges::any_of(fds, &pollfd::revents)) return true;
  }
  return false;
}

bool Poll(const Context& ctx, int fd, short events) {
  pollfd watched{fd, events};
  return Poll(ctx, {&watched, 1});
}

Stream::Stream(Fd fd) : fd_(std::move(fd)) { SetNonBlocking(fd_.get()); }

Stream Stream::Standard(int fd) {
  Stream stream;
  stream.fd_ = Fd::Duplicate(fd);
  stream.blocking_ = true;
  return stream;
}

size_t Stream::Read(const Context& ctx, std::span<char> buffer) {
  ctx.Check();
  // A non-blocking descriptor is read first and waited for only when it has nothing; a blocking
  // one is polled before each read, which could otherwise hang past the context.
  for (bool wait = blocking_;; wait = true) {
    if (wait && !Poll(ctx, fd(), POLLIN)) throw ctx.Err();
    if (const auto count = TryRead(buffer)) return *count;
  }
}

void Stream::Write(const Context& ctx, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t count = TryWrite(bytes);
    bytes.remove_prefix(count);
    if (count == 0 && !Poll(ctx, fd(), POLLOUT)) throw ctx.Err();
  }
}

std::optional<size_t> Stream::TryRead(std::span<char> buffer) {
  const ssize_t count = TEMP_FAILURE_RETRY(::read(fd(), buffer.data(), buffer.size()));
  // 0 is the end of the stream; nothing at all means not ready yet.
  if (count >= 0) return count;
  if (errno != EAGAIN) ThrowErrno("read");
  return std::nullopt;
}

size_t Stream::TryWrite(std::string_view bytes) {
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. It exists only for
  // sockets.
  const ssize_t count = TEMP_FAILURE_RETRY(is_socket_ ? ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                                      : ::write(fd(), bytes.data(), bytes.size()));
  if (count >= 0) return count;
  if (errno != EAGAIN) ThrowErrno("write");
  return 0;
}

size_t Stream::TryWrite(std::span<const std::string_view> pieces) {
  if (pieces.size() > kMaxWrittenPieces) throw Error("write of {} pieces", pieces.size());
  std::array<iovec, kMaxWrittenPieces> vectors;
  for (size_t i = 0; i < pieces.size(); ++i) vectors[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  const msghdr message{.msg_iov = vectors.data(), .msg_iovlen = pieces.size()};
  // The count may end in the middle of a piece.
  const ssize_t count =
      TEMP_FAILURE_RETRY(is_socket_ ? ::sendmsg(fd(), &message, MSG_NOSIGNAL)
                                    : ::writev(fd(), vectors.data(), static_cast<int>(pieces.size())));
  if (count >= 0) return count;
  if (errno != EAGAIN) ThrowErrno("write");
  return 0;
}

size_t StringReader::Read(const Context&, std::span<char> buffer) {
  const size_t count = bytes_.copy(buffer.data(), buffer.size(), position_);
  position_ += count;
  return count;
}

std::string ReadAll(const Context& ctx, Reader& reader, size_t max_bytes) {
  std::string bytes;
  size_t size = 0;
  while (size < max_bytes) {
    // Doubles up to the limit: with a limit of 10 KiB the sizes are 4, 8 and 10 KiB.
    if (size == bytes.size()) bytes.resize(std::min(max_bytes, std::max(2 * size, kFirstBufferBytes)));
    const size_t count = reader.Read(ctx, std::span(bytes).subspan(size));
    if (count == 0) break;
    size += count;
  }
  bytes.resize(size);
  return bytes;
}

uint64_t Copy(const Context& ctx, Reader& from, Writer& to) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBytes);
  uint64_t total = 0;
  while (const size_t count = from.Read(ctx, {buffer.get(), kCopyBytes})) {
    to.Write(ctx, {buffer.get(), count});
    total += count;
  }
  return total;
}

// With a limit of 5, "abcdefgh" without its line feed is cut to "abcde" and dropped_ becomes 3.
// When the feed arrives, the size is 6 + 3 = 9 and the line is too long, as 8 > 5. dropped_ is a
// member so that a call its context ends can be resumed.
std::optional<BufferedReader::Line> BufferedReader::ReadLine(const Context& ctx, size_t max_bytes) {
  size_t feed;
  for (size_t scanned = 0; (feed = buffered().find('\n', scanned)) == std::string_view::npos;) {
    if (buffered().size() > max_bytes) {
      dropped_ += buffered().size() - max_bytes;
      end_ = begin_ + max_bytes;
    }
    // Counted from begin_, so it still holds after fill moves the bytes, and no byte is searched
    // twice.
    scanned = buffered().size();
    if (!fill(ctx)) break;
  }
  const bool terminated = feed != std::string_view::npos;
  const std::string_view kept = take(terminated ? feed + 1 : buffered().size());
  const uint64_t size = kept.size() + std::exchange(dropped_, 0);
  // An empty line still has size 1 for its feed, so 0 means the end.
  if (size == 0) return std::nullopt;
  return Line{kept.substr(0, std::min(kept.size() - terminated, max_bytes)), size, terminated,
              size - terminated > max_bytes};
}

std::optional<std::string_view> BufferedReader::ReadExactly(const Context& ctx, size_t count) {
  while (buffered().size() < count) {
    if (fill(ctx)) continue;
    if (buffered().empty()) return std::nullopt;
    throw Error(ErrUnexpectedEof);
  }
  return take(count);
}

std::string_view BufferedReader::Peek(const Context& ctx) {
  if (buffered().empty()) fill(ctx);
  return buffered();
}

size_t BufferedReader::Read(const Context& ctx, std::span<char> buffer) {
  // With nothing read ahead, the bytes go straight to the caller without passing through the
  // buffer.
  if (buffered().empty()) return source_.Read(ctx, buffer);
  return take(std::min(buffer.size(), buffered().size())).copy(buffer.data(), buffer.size());
}

bool BufferedReader::fill(const Context& ctx) {
  // The buffer starts small and grows while reads fill it, so idle connections stay cheap and files are read fast.
  const bool was_full = end_ == buffer_.size();
  if (begin_ > 0) std::copy(buffer_.begin() + begin_, buffer_.begin() + end_, buffer_.begin());
  end_ -= std::exchange(begin_, 0);
  // Grows when the unread bytes leave no room, or when the last reads filled a buffer under 64
  // KiB, even if all of it was used since.
  if (end_ == buffer_.size() || (was_full && buffer_.size() < kCopyBytes)) {
    buffer_.resize(std::max(2 * buffer_.size(), kFirstBufferBytes));
  } else if (end_ == 0 && buffer_.size() > kKeptBufferBytes) {
    // Nothing is unread here, so the contents can go. The swap frees the memory, which a resize
    // would not.
    std::string(kCopyBytes, '\0').swap(buffer_);
  }
  // If this throws, the unread bytes and both positions still agree, and the next call carries on
  // from them.
  const size_t count = source_.Read(ctx, std::span(buffer_).subspan(end_));
  end_ += count;
  return count > 0;
}

void BufferedReader::Shrink() {
  if (buffer_.size() <= kKeptBufferBytes || buffered().size() > kCopyBytes) return;
  std::string smaller(kCopyBytes, '\0');
  // Copied before begin_ and end_ change, as buffered() depends on them.
  std::ranges::copy(buffered(), smaller.begin());
  end_ -= std::exchange(begin_, 0);
  buffer_.swap(smaller);
}

// `count` must not exceed what is buffered: begin_ advances by it unchecked.
std::string_view BufferedReader::take(size_t count) {
  const std::string_view taken = buffered().substr(0, count);
  begin_ += count;
  return taken;
}

}  // namespace orvane
