// What a message from outside may cost while it is read and decoded: kMaxMessageBytes of its own, and a share of what
// the messages of all calls in flight in this process may hold together. An Intake takes that share before it buffers
// and gives it back when it goes, so it lives as long as what it read: a unary call, or one message of a stream. For
// one thread.
#pragma once

#include <optional>

#include "base/sync.h"
#include "rpc/envelope.h"

namespace orvane::rpc {

// A paste of the largest size, as JSON, with its decoded copy, and room beside it for everything else.
inline constexpr size_t kMaxInFlightBytes = 256 * MiB;
// How long a message waits for its share before it is refused with ResourceExhausted.
inline constexpr Duration kInFlightWait = 10s;
// A message refused because the others in flight hold the budget, with ResourceExhausted: unlike one that is too large
// in itself, it may be sent again once they are done.
inline constexpr Sentinel ErrInFlightFull{"the messages in flight hold the budget"};

class Intake {
 public:
  // Draws on the process's own budget of kMaxInFlightBytes.
  Intake();

  // Each byte of a message costs `copies` times its size: a second for what the text of a JSON message holds while it
  // is decoded. A message that is to be decompressed costs one copy before.

  // A whole body, of `expected_bytes` when its length is announced; a share of that much is taken at once.
  std::string ReadBody(const Context& ctx, Reader& reader, std::optional<uint64_t> expected_bytes, size_t copies);
  // Nothing at the end of `reader`.
  std::optional<Envelope> ReadEnvelope(const Context& ctx, Reader& reader, size_t copies);
  std::string Decompress(const Context& ctx, std::string_view payload, Code code, size_t copies);

 private:
  void take(const Context& ctx, size_t bytes);

  ByteBudget::Share share_;
  size_t taken_ = 0;  // the budget's share and the bytes beyond it
};

}  // namespace orvane::rpc
