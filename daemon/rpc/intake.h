// What a message from outside may cost while it is read and decoded: a limit of its own, and a share of what the
// messages of all calls in flight in this process may hold together. An Intake takes that share as it buffers, never
// for what is only announced, and gives it back as it lets go of each form of the message, so that its share is what it
// holds: the bytes as they come, then those and the decoded copy while it is decoded, then the message alone, until the
// Intake goes with what it read: a unary call, or one message of a stream. For one thread.
#pragma once

#include <optional>

#include "base/sync.h"
#include "rpc/envelope.h"
#include "rpc/message.h"

namespace orvane::rpc {

// Two pastes of the largest size at once, each as JSON beside its decoded files while it is decoded (85 MiB and
// 64 MiB), or a body of the largest size as it comes beside another as it is decoded (3 x 90 MiB). The largest JSON
// request that a message may carry (129 MiB of text beside 96 MiB decoded) waits for another's to be let go of.
inline constexpr size_t kMaxInFlightBytes = 320 * MiB;
// How long a message waits for its share, while no other gives any of its own back, before it is refused with
// ResourceExhausted. Those that are decoded give back as they go, however slowly, so that a large message that waits
// for another to be decoded is not refused on a slow machine.
inline constexpr Duration kInFlightWait = 10s;
// How long a message waits for its share in all, however the others give back.
inline constexpr Duration kInFlightWaitAtMost = 60s;
// A message refused because the others in flight hold the budget, with ResourceExhausted: unlike one that is too large
// in itself, it may be sent again once they are done.
inline constexpr Sentinel ErrInFlightFull{"the messages in flight hold the budget"};

class Intake {
 public:
  // What follows the reading: the message is decoded, or its bytes are kept as they came (a proxy's body).
  enum class Then { kDecode, kKeep };

  // Draws on the process's own budget of kMaxInFlightBytes. What is read may hold `limit_bytes`: kMaxJsonMessageBytes
  // for JSON, whose messages, once decoded, are held to kMaxMessageBytes as binary ones are. Each step claims what the
  // message will hold at most from then on, as far as it is known (ByteBudget::Share::Claim), so that messages that
  // the budget cannot hold at once go in turn.
  explicit Intake(size_t limit_bytes = kMaxMessageBytes, Then then = Then::kDecode);

  // A whole body, of `expected_bytes` when its length is announced; its share grows as its bytes come.
  std::string ReadBody(const Context& ctx, Reader& reader, std::optional<uint64_t> expected_bytes);
  // Nothing at the end of `reader`.
  std::optional<Envelope> ReadEnvelope(const Context& ctx, Reader& reader);
  // What was read, inflated: its share goes to what it inflates into.
  std::string Decompress(const Context& ctx, std::string payload, Code code);
  // What was read, decoded into `message`, whose share, what DecodedBytes says it will hold, takes the place of the
  // bytes'. Throws ResourceExhausted when the message is larger than kMaxMessageBytes in binary or would hold more
  // than kMaxDecodedBytes, and errors of FromJson and FromBinary.
  void Decode(const Context& ctx, std::string bytes, bool json, Message& message);

  // Asked, when no room is found for the message, to have holders that wait for it give theirs up: true when some
  // were asked, and the message waits on for what they give back.
  void MakeRoomWith(std::function<bool()> make_room) { make_room_ = std::move(make_room); }

 private:
  std::string readGrowing(const Context& ctx, Reader& reader, size_t most_bytes, size_t expected_bytes);
  // What the message will hold at most at once while `bytes` of it as it comes are held and then decoded.
  size_t peakOf(size_t bytes) const;
  // Claims `more` beside what it holds now.
  void claimBeyond(size_t more);
  void take(const Context& ctx, size_t bytes);
  void give(size_t bytes);

  const size_t limit_bytes_;
  const Then then_;
  ByteBudget::Share share_;
  std::function<bool()> make_room_;
  size_t taken_ = 0;  // the budget's share and the bytes beyond it
  size_t input_ = 0;  // of those, what the bytes last read or inflated hold
};

}  // namespace orvane::rpc
