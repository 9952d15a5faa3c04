// The HTTP/1.1 wire format, for the server and the client alike. Each object handles one message, on one thread, and
// its connection outlives it.
#pragma once

#include <memory>
#include <optional>

#include "http/connection.h"
#include "http/headers.h"

namespace orvane::http {

inline constexpr size_t kMaxHeadBytes = 1 * MiB;

inline constexpr Sentinel ErrMalformed{"malformed HTTP message"};

// "Not Found"; empty for a status without a name.
std::string_view StatusText(int status);

// Whether an answer with this status may have a body.
constexpr bool StatusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

struct MessageHead {
  std::string method, target;  // of a request
  int status = 0;              // of a response
  std::string reason;
  bool is_http10 = false;
  Headers headers;
};

// Reads a head and then, as a Reader, the body without its framing. Throws ErrMalformed, ErrTooLarge (the head) or
// ErrUnexpectedEof.
class MessageReader : public Reader {
 public:
  enum class Kind { kRequest, kResponse, kResponseWithoutBody };

  MessageReader(Connection& connection, Kind kind);
  ~MessageReader() override;

  MessageHead ReadHead(const Context& ctx);
  size_t Read(const Context& ctx, std::span<char> buffer) override;

  // The whole message has been read.
  bool done() const;
  // Another message may follow on the connection.
  bool keep_alive() const;
  const Headers& trailers() const;

  class Parser;

 private:
  void advance(const Context& ctx);

  Connection& connection_;
  std::unique_ptr<Parser> parser_;
};

// A piece up to this size is copied behind its framing, to leave in one packet.
inline constexpr size_t kJoinedBytes = 64 * KiB;

// Each field as a line of a head. Throw for a name or a value that would break out of its line.
void AppendFields(std::string& head, const Headers& fields);
void AppendField(std::string& head, std::string_view name, std::string_view value);

// Writes a body behind a head. The head goes out with the first piece, and every piece is sent at once.
class MessageWriter : public Writer {
 public:
  enum class Framing {
    kCounted,  // by the Content-Length in the headers
    kChunked,
    kUntilClose,
    kNoBody,  // what is written is dropped
  };

  MessageWriter(Connection& connection, std::string_view start_line, const Headers& headers, Framing framing);
  // With the start line and the fields already written out, each line ended; `length` is a counted body's.
  MessageWriter(Connection& connection, std::string_view head, Framing framing, uint64_t length = 0);

  // After one failure, every later call fails too.
  void Write(const Context& ctx, std::string_view bytes) override;
  // Never waits: a chunk, or a piece of a body that runs until the close, as the socket takes it now. Nothing before
  // the head has left. After kPart the rest goes out first with the next call.
  Sent TryWrite(std::string_view bytes);
  // Throws when fewer bytes were written than announced. Only a chunked body carries the trailers.
  void Finish(const Context& ctx, const Headers& trailers = {});

 private:
  void send(const Context& ctx, std::string_view bytes, std::string_view suffix);

  Connection& connection_;
  const Framing framing_;
  uint64_t remaining_ = 0;
  std::string pending_;
  bool broken_ = false;
};

}  // namespace orvane::http
