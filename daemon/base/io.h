// Descriptors and byte streams. A wait that its context ends throws the context's error.
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace orvane {

inline constexpr Sentinel ErrUnexpectedEof{"unexpected EOF"};
inline constexpr Sentinel ErrTooLarge{"too large"};

inline constexpr size_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { Close(); }

  // A close-on-exec copy of any descriptor.
  static Fd Duplicate(int fd);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

void SetCloseOnExec(int fd, bool on);
void SetNonBlocking(int fd);

struct Pipe {
  static Pipe Open();
  Fd read, write;
};

// A descriptor that one thread rings and another waits for beside its others.
class Bell {
 public:
  Bell();
  void Ring() const;
  // Whether it rang since it was last answered.
  bool Answer() const;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Waits for one of `fds` and fills in their `revents`. False when `ctx` ended first.
bool Poll(const Context& ctx, std::span<pollfd> fds);
bool Poll(const Context& ctx, int fd, short events);

class Reader {
 public:
  virtual ~Reader() = default;
  // Waits for at least one byte. 0 is the end.
  virtual size_t Read(const Context& ctx, std::span<char> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of it.
  virtual void Write(const Context& ctx, std::string_view bytes) = 0;
};

// A pipe, a socket or a terminal. One thread may read while another writes; closing it needs both to have left.
class Stream : public Reader, public Writer {
 public:
  Stream() = default;
  // Makes `fd` non-blocking.
  explicit Stream(Fd fd);

  // A standard stream. Its mode is shared with other processes, so it stays blocking: a write may outlast its context.
  static Stream Standard(int fd);

  size_t Read(const Context& ctx, std::span<char> buffer) override;
  void Write(const Context& ctx, std::string_view bytes) override;

  // These never wait: nothing, and 0, when the descriptor is not ready.
  std::optional<size_t> TryRead(std::span<char> buffer);
  size_t TryWrite(std::string_view bytes);
  // The pieces one after the other, in one system call, as if they were one string: a frame around a message needs no
  // copy of it then. How many of their bytes it took.
  size_t TryWrite(std::span<const std::string_view> pieces);

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  void Close() { fd_.Close(); }
  Fd Release() { return std::move(fd_); }

 protected:
  bool is_socket_ = false;

 private:
  Fd fd_;
  bool blocking_ = false;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(const Context& ctx, std::span<char> buffer) override;

 private:
  std::string bytes_;
  size_t position_ = 0;
};

class StringWriter : public Writer {
 public:
  void Write(const Context&, std::string_view bytes) override { text += bytes; }
  std::string text;
};

// Up to the end, or the first `max_bytes`: ask for one more than a limit to learn that it was passed.
std::string ReadAll(const Context& ctx, Reader& reader, size_t max_bytes = SIZE_MAX);

// Up to the end. Returns the number of bytes.
uint64_t Copy(const Context& ctx, Reader& from, Writer& to);

// Lines and counted pieces of a Reader that outlives it. For one thread. A view is valid until the next call, and a
// call that its context ends loses nothing.
class BufferedReader : public Reader {
 public:
  struct Line {
    std::string_view text;    // without the line feed; only its start when too long
    uint64_t size = 0;        // the bytes that it took up, with the line feed
    bool terminated = false;  // false for what follows the last line feed
    bool too_long = false;
  };

  explicit BufferedReader(Reader& source) : source_(source) {}

  // Nothing at the end. A line over `max_bytes` is passed over in constant memory.
  std::optional<Line> ReadLine(const Context& ctx, size_t max_bytes);

  // Nothing at the end; throws ErrUnexpectedEof when only a part came.
  std::optional<std::string_view> ReadExactly(const Context& ctx, size_t count);

  // What was read ahead, reading when nothing was: empty only at the end. ReadExactly then takes what was used.
  std::string_view Peek(const Context& ctx);

  size_t Read(const Context& ctx, std::span<char> buffer) override;

  // What was read ahead and not handed out yet.
  std::string_view buffered() const { return std::string_view(buffer_).substr(begin_, end_ - begin_); }

  // Lets a buffer that grew for a long line go, once little of it is left, rather than at the next read: for a reader
  // that may wait long before it reads again. Invalidates what was handed out.
  void Shrink();

 private:
  bool fill(const Context& ctx);
  std::string_view take(size_t count);

  Reader& source_;
  std::string buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t dropped_ = 0;  // of the line being read
};

}  // namespace orvane
