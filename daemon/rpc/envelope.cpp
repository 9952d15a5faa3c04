/*
 * Frames each message of a stream as a flags byte, its length with the highest byte first, and the
 * payload, and unpacks compressed payloads under a size limit.
 */
#include "rpc/envelope.h"

#include "http/gzip.h"

namespace orvane::rpc {

Error TooLarge(std::string_view what, size_t limit_bytes) {
  return Error(Code::kResourceExhausted, "{} is larger than the limit of {} MiB", what, limit_bytes / MiB);
}

std::optional<Envelope> Envelope::Read(const Context& ctx, Reader& reader, const PayloadReader& read,
                                       size_t limit_bytes) {
  const std::string prefix = ReadAll(ctx, reader, kPrefixBytes);
  // A stream that ends between messages is a normal end; one that ends within a prefix is an
  // error.
  if (prefix.empty()) return std::nullopt;
  if (prefix.size() < kPrefixBytes) throw Error(ErrUnexpectedEof, "protocol error: incomplete envelope");
  size_t size = 0;
  // Bytes 0, 0, 1, 2 give 258. They are taken as unsigned, since a negative char would spoil the
  // higher bits.
  for (const uint8_t byte : prefix.substr(1)) size = size << 8 | byte;
  if (size > limit_bytes) throw TooLarge(fmt::format("message of {} bytes", size), limit_bytes);
  // Memory is taken as the bytes come, not as they are promised.
  Envelope envelope{static_cast<uint8_t>(prefix[0]), read ? read(size) : ReadAll(ctx, reader, size)};
  if (envelope.payload.size() < size) {
    throw Error(ErrUnexpectedEof, fmt::format("protocol error: promised {} bytes in enveloped message, got {} bytes",
                                              size, envelope.payload.size()));
  }
  return envelope;
}

std::string Envelope::Encode() const {
  std::string bytes;
  bytes.reserve(kPrefixBytes + payload.size());
  bytes.append(kPrefixBytes, '\0').append(payload);
  Prefix(flags, bytes);
  return bytes;
}

void Envelope::Prefix(uint8_t flags, std::string& framed) {
  // The caller must have left kPrefixBytes at the front; with fewer, this subtraction would wrap
  // around.
  const size_t size = framed.size() - kPrefixBytes;
  framed[0] = static_cast<char>(flags);
  for (size_t i = 1; i < kPrefixBytes; ++i) framed[i] = static_cast<char>(size >> (8 * (kPrefixBytes - 1 - i)));
}

std::string Decompress(std::string_view payload, Code code, const std::function<void(size_t)>& growing,
                       size_t limit_bytes) {
  // An empty payload is not valid gzip, yet passes as an empty message.
  if (payload.empty()) return "";
  try {
    return FailingAs(code, [&] { return http::Gunzip(payload, limit_bytes, growing); });
  } catch (const Error& error) {
    // Excess size is reported as ResourceExhausted, whatever code the caller chose for corrupt
    // data.
    if (error.Is(ErrTooLarge)) throw TooLarge("decompressed message", limit_bytes);
    throw;
  }
}

}  // namespace orvane::rpc
