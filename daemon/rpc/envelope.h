// The framing that all three protocols put around a message: a byte of flags and a four-byte length.
#pragma once

#include <climits>
#include <optional>
#include <string>

#include "base/io.h"

namespace orvane::rpc {

// What Protocol Buffers can represent. We set no limit of our own.
inline constexpr size_t kMaxMessageBytes = INT_MAX;

struct Envelope {
  static constexpr uint8_t kCompressed = 0x01;
  static constexpr uint8_t kEndOfStream = 0x02;  // Connect
  static constexpr uint8_t kTrailers = 0x80;     // gRPC-Web

  // Nothing at the end of `reader`. Throws ErrUnexpectedEof for a part of one.
  static std::optional<Envelope> Read(const Context& ctx, Reader& reader);
  std::string Encode() const;

  uint8_t flags = 0;
  std::string payload;
};

// Undoes gzip. Damage is reported with `code`.
std::string Decompress(std::string_view payload, Code code);

}  // namespace orvane::rpc
