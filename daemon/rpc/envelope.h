// The framing that all three protocols put around a message: a byte of flags and a four-byte length.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/io.h"

namespace orvane::rpc {

// The most that one message may hold, as it comes and once decompressed. The largest that a client sends is a paste of
// files, of which 64 MiB are staged, in a request that may carry more; the rest leaves room for the names and the
// framing.
inline constexpr size_t kMaxMessageBytes = 96 * MiB;
// What a message may hold once decoded: what the largest in binary holds, and room for the objects around its fields.
inline constexpr size_t kMaxDecodedBytes = kMaxMessageBytes + 4 * MiB;
// The same in JSON, which carries bytes in base64, a third longer: whatever may come in binary may come in JSON too,
// and once decoded it is held to kMaxMessageBytes.
inline constexpr size_t kMaxJsonMessageBytes = kMaxMessageBytes / 3 * 4 + 1 * MiB;

struct Envelope {
  static constexpr uint8_t kCompressed = 0x01;
  static constexpr uint8_t kEndOfStream = 0x02;  // Connect
  static constexpr uint8_t kTrailers = 0x80;     // gRPC-Web
  static constexpr size_t kPrefixBytes = 5;

  // Nothing at the end of `reader`. Throws ErrUnexpectedEof for a part of one, and ResourceExhausted for one that is
  // larger than `limit_bytes`. `read` reads the payload of the size that the prefix announces, or what comes of it
  // (ReadAll when none is given), and may throw.
  using PayloadReader = std::function<std::string(size_t size)>;
  static std::optional<Envelope> Read(const Context& ctx, Reader& reader, const PayloadReader& read = {},
                                      size_t limit_bytes = kMaxMessageBytes);
  std::string Encode() const;
  // Fills in the prefix of a payload that was written behind kPrefixBytes of room in `framed`, which spares the
  // payload a copy.
  static void Prefix(uint8_t flags, std::string& framed);

  uint8_t flags = 0;
  std::string payload;
};

// Undoes gzip, stopping at `limit_bytes` with ResourceExhausted. Damage is reported with `code`. `growing` is told
// the size of the output before it is allocated, and may throw.
std::string Decompress(std::string_view payload, Code code, const std::function<void(size_t)>& growing = {},
                       size_t limit_bytes = kMaxMessageBytes);

// "message of 104857600 bytes is larger than the limit of 96 MiB"
Error TooLarge(std::string_view what, size_t limit_bytes = kMaxMessageBytes);

}  // namespace orvane::rpc
