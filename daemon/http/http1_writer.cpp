/*
 * Frames a body and sends it behind its head. `pending_` holds whatever must leave before the next
 * bytes: at first the head, later a chunk's size line or what the socket left of a TryWrite. Write
 * and Finish add their framing to it and flush it through send(), while TryWrite goes directly to
 * the socket and therefore only works when `pending_` is empty. Finish must come last, as it ends
 * a chunked body and sends a head that no Write has sent.
 */
#include <array>
#include <charconv>

#include "http/http1.h"

namespace orvane::http {
namespace {

// Room for what goes before a chunk: its size in hex, and the line's end.
using SizeLine = std::array<char, 2 * sizeof(size_t) + 2>;

// A size of 26 gives "1a\r\n". The array has two hex digits for each byte of a size_t, so the
// number fits before the line's end. The result points into `line`, which must outlive it.
std::string_view sizeLine(size_t size, SizeLine& line) {
  char* end = std::to_chars(line.data(), line.end() - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {line.data(), end};
}

}  // namespace

void AppendFields(std::string& head, const Headers& fields) {
  // Before anything is appended, so that a bad field leaves `head` as it was.
  fields.Validate();
  size_t size = head.size();
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  head.reserve(size + 32);  // with what ends the head
  for (const auto& [name, value] : fields) head.append(name).append(": ").append(value).append("\r\n");
}

void AppendField(std::string& head, std::string_view name, std::string_view value) {
  Headers::ValidateField(name, value);
  head.append(name).append(": ").append(value).append("\r\n");
}

MessageWriter::MessageWriter(Connection& connection, std::string_view start_line, const Headers& headers,
                             Framing framing)
    : connection_(connection), framing_(framing) {
  if (framing == Framing::kCounted) {
    const auto length = ParseInt<uint64_t>(headers.Get("Content-Length"));
    if (!length) throw Error("invalid Content-Length {}", Quote(headers.Get("Content-Length")));
    remaining_ = *length;
  }
  // The head, what ends it, and a body short enough for send() to join to it, without growing on the way.
  size_t size = start_line.size() + 2;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  // The 32 covers the longest ending, the 30 bytes of the Transfer-Encoding line and the empty
  // line after it.
  pending_.reserve(size + 32 + (framing == Framing::kCounted && remaining_ <= kJoinedBytes ? remaining_ : 0));
  pending_.append(start_line).append("\r\n");
  AppendFields(pending_, headers);
  pending_ += framing == Framing::kChunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
}

MessageWriter::MessageWriter(Connection& connection, std::string_view head, Framing framing, uint64_t length)
    : connection_(connection), framing_(framing), remaining_(framing == Framing::kCounted ? length : 0) {
  pending_.reserve(head.size() + 32 + (length <= kJoinedBytes ? length + 2 : 0));
  pending_.append(head).append(framing == Framing::kChunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n");
}

void MessageWriter::Write(const Context& ctx, std::string_view bytes) {
  if (framing_ == Framing::kNoBody) bytes = {};
  if (framing_ == Framing::kCounted) {
    if (bytes.size() > remaining_) throw Error("body is longer than its Content-Length");
    remaining_ -= bytes.size();
  }
  // An empty chunk would read as the last one and end the body, so an empty Write only flushes
  // what is pending.
  const bool is_chunk = framing_ == Framing::kChunked && !bytes.empty();
  SizeLine line;
  if (is_chunk) pending_ += sizeLine(bytes.size(), line);
  send(ctx, bytes, is_chunk ? "\r\n" : "");
}

Sent MessageWriter::TryWrite(std::string_view bytes) {
  const bool framed = framing_ == Framing::kChunked;
  if (broken_ || !pending_.empty() || bytes.empty() || (!framed && framing_ != Framing::kUntilClose)) {
    return Sent::kNothing;
  }
  // The framing goes out around the bytes in the same write, and only what the socket leaves is copied.
  SizeLine line;
  const std::string_view pieces[] = {framed ? sizeLine(bytes.size(), line) : "", bytes, framed ? "\r\n" : ""};
  size_t sent = 0;
  // A broken connection is the next Write's to report.
  if (Try([&] { sent = connection_.TryWrite(pieces); }) || sent == 0) return Sent::kNothing;
  // For "hello" as a chunk the pieces are "5\r\n", "hello" and "\r\n". If the socket takes 6 of
  // the 10 bytes, the first piece is gone, "lo" is left of the second, and `pending_` becomes
  // "lo\r\n".
  for (const std::string_view piece : pieces) {
    const size_t taken = std::min(sent, piece.size());
    if (taken < piece.size()) pending_.append(piece.substr(taken));
    sent -= taken;
  }
  return pending_.empty() ? Sent::kWhole : Sent::kPart;
}

void MessageWriter::Finish(const Context& ctx, const Headers& trailers) {
  if (remaining_ > 0) throw Error("body is shorter than its Content-Length");
  if (framing_ == Framing::kChunked) {
    pending_ += "0\r\n";
    AppendFields(pending_, trailers);
    pending_ += "\r\n";
  }
  send(ctx, {}, {});
}

void MessageWriter::send(const Context& ctx, std::string_view bytes, std::string_view suffix) {
  // Set before the writes and cleared only after them, so that an exception from either branch
  // leaves the writer broken: part of the bytes may be out, and anything sent after them would be
  // misread.
  if (std::exchange(broken_, true)) throw Error::System(EPIPE, "write");
  std::string joined = std::exchange(pending_, {});
  if (bytes.size() <= kJoinedBytes) {
    connection_.Write(ctx, joined.append(bytes).append(suffix));
  } else {
    for (const std::string_view part : {std::string_view(joined), bytes, suffix}) connection_.Write(ctx, part);
  }
  broken_ = false;
}

}  // namespace orvane::http
