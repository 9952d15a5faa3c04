#include "rpc/intake.h"

#include <google/protobuf/message.h>

#include <algorithm>

#include "rpc/json_decoding.h"

namespace orvane::rpc {
namespace {

// A body's buffer grows by pieces of its own size between these.
constexpr size_t kFirstBodyBytes = 4 * KiB, kMostBodyPieceBytes = 4 * MiB;
// What a message may take beyond the budget: all that a small call needs. Every call in flight may hold it, and they
// are bounded by the connections and streams that clients may hold.
constexpr size_t kUnbudgetedBytes = 16 * KiB;

ByteBudget& processBudget() {
  static ByteBudget budget(kMaxInFlightBytes);
  return budget;
}

size_t budgeted(size_t taken) { return taken - std::min(taken, kUnbudgetedBytes); }

// What a message of `bytes` in binary is expected to hold once parsed, before its wire form tells: about as much for
// the bytes and text that large messages carry, and a piece more for their objects. One that holds more says so once
// it is counted, before it is parsed.
size_t decodedOf(size_t bytes) { return std::min(kMaxDecodedBytes, bytes + bytes / 8 + 64 * KiB); }

}  // namespace

Intake::Intake(size_t limit_bytes, Then then) : limit_bytes_(limit_bytes), then_(then), share_(processBudget()) {}

// JSON holds its text beside the values taken out of it, which are about as long, and the rest as protobuf converts it.
size_t Intake::peakOf(size_t bytes) const {
  if (then_ == Then::kKeep) return bytes;
  if (limit_bytes_ > kMaxMessageBytes) return 2 * bytes + 4 * MiB;
  return bytes + decodedOf(bytes);
}

void Intake::claimBeyond(size_t more) { share_.Claim(budgeted(taken_ + more)); }

void Intake::take(const Context& ctx, size_t bytes) {
  // The first bytes cost the budget nothing, so that large messages never hold up a small call such as a Handshake.
  const size_t more = budgeted(taken_ + bytes) - budgeted(taken_);
  // Alone it would not fit either, so it is not told to try again.
  if (budgeted(taken_ + bytes) > kMaxInFlightBytes) {
    throw Error(Code::kResourceExhausted,
                "message would hold about {} MiB as it is read and decoded, more than the {} MiB that the messages in "
                "flight may hold together",
                (taken_ + bytes) / MiB, kMaxInFlightBytes / MiB);
  }
  if (more == 0 || share_.Take(ctx, more, kInFlightWait, kInFlightWaitAtMost)) {
    taken_ += bytes;
    return;
  }
  ctx.Check();
  // Those that hold the room until this one has acted give it up, as soon as they can answer.
  const Context within = ctx.WithTimeout(kInFlightWaitAtMost);
  while (make_room_ && !within.Done() && make_room_()) {
    if (share_.Take(within, more, kInFlightWait)) {
      taken_ += bytes;
      return;
    }
    ctx.Check();
  }
  throw Error(ErrInFlightFull,
              fmt::format("the messages in flight already hold the {} MiB that they may share; try again",
                          kMaxInFlightBytes / MiB))
      .WithCode(Code::kResourceExhausted);
}

void Intake::give(size_t bytes) {
  bytes = std::min(bytes, taken_);
  share_.Give(budgeted(taken_) - budgeted(taken_ - bytes));
  taken_ -= bytes;
}

std::string Intake::ReadBody(const Context& ctx, Reader& reader, std::optional<uint64_t> expected_bytes) {
  if (expected_bytes && *expected_bytes > limit_bytes_) {
    throw TooLarge(fmt::format("message of {} bytes", *expected_bytes), limit_bytes_);
  }
  // One byte more than announced finds the end without growing the buffer.
  std::string bytes = readGrowing(ctx, reader, limit_bytes_ + 1, expected_bytes ? *expected_bytes + 1 : 0);
  if (bytes.size() > limit_bytes_) throw TooLarge("message", limit_bytes_);
  return bytes;
}

std::optional<Envelope> Intake::ReadEnvelope(const Context& ctx, Reader& reader) {
  return Envelope::Read(
      ctx, reader, [&](size_t size) { return readGrowing(ctx, reader, size, size); }, limit_bytes_);
}

// What a client announces costs nothing until it comes: room for `expected_bytes` is set aside but not touched, and
// the share grows with the buffer, a piece at a time, so that clients that announce large bodies and send little hold
// no more of the budget than they have sent. Two that wait for more, each holding a part, are settled by the budget:
// the last to find none free gives up at once.
std::string Intake::readGrowing(const Context& ctx, Reader& reader, size_t most_bytes, size_t expected_bytes) {
  std::string bytes;
  bytes.reserve(std::min(most_bytes, expected_bytes));
  claimBeyond(peakOf(expected_bytes > 0 ? std::min(most_bytes, expected_bytes) : most_bytes));
  size_t size = 0;
  while (size < most_bytes) {
    if (size == bytes.size()) {
      size_t next = std::min(most_bytes, size + std::clamp(size, kFirstBodyBytes, kMostBodyPieceBytes));
      // Within the room set aside, or the buffer would move, and be held twice while it does.
      if (size < bytes.capacity()) next = std::min(next, bytes.capacity());
      take(ctx, next - size);
      input_ += next - size;
      bytes.resize(next);
    }
    const size_t count = reader.Read(ctx, std::span(bytes).subspan(size));
    if (count == 0) break;
    size += count;
  }
  bytes.resize(size);
  return bytes;
}

std::string Intake::Decompress(const Context& ctx, std::string payload, Code code) {
  // What it inflates into is known once it has been inflated into nothing, and taken whole before it is held.
  claimBeyond(peakOf(limit_bytes_));
  size_t held = 0;
  std::string inflated = rpc::Decompress(
      payload, code,
      [&](size_t size) {
        if (size <= held) return;
        claimBeyond(peakOf(size));
        take(ctx, size - held);
        held = size;
      },
      limit_bytes_);
  std::string().swap(payload);
  give(std::exchange(input_, held));
  claimBeyond(peakOf(inflated.size()) - inflated.size());
  return inflated;
}

void Intake::Decode(const Context& ctx, std::string bytes, bool json, Message& message) {
  std::optional<JsonDecoding> decoding;
  std::string binary;
  size_t binary_share = 0, lifted = 0, values = 0;
  if (json) {
    decoding.emplace(
        bytes, message,
        [&](size_t size) {
          take(ctx, size);
          binary_share += size;
        },
        [&](size_t most) { claimBeyond(most); });
    std::string().swap(bytes);
    give(std::exchange(input_, 0) + decoding->room_bytes());
    lifted = decoding->lifted_bytes();
    values = decoding->value_bytes();
    binary_share -= decoding->room_bytes() + lifted;
    binary = std::move(decoding->binary());
  } else {
    binary = std::move(bytes);
    binary_share = std::exchange(input_, 0);
  }
  // At most what its binary form holds, and the whole of it but for the framing of the values taken apart, which is
  // counted once they are back in the message.
  if (binary.size() + values > kMaxMessageBytes) {
    throw TooLarge(fmt::format("message of {} bytes", binary.size() + values));
  }
  // What the message will hold is known before it is parsed, and many small elements hold far more than their bytes.
  // The values that JSON decoding took apart hold their share already, and keep it in the message.
  const size_t decoded = DecodedBytes(binary, message) + lifted;
  if (decoded > kMaxDecodedBytes) {
    throw TooLarge(fmt::format("message of {} bytes, which would hold about {} MiB once decoded,",
                               binary.size() + values, decoded / MiB),
                   kMaxDecodedBytes);
  }
  claimBeyond(decoded - lifted);
  take(ctx, decoded - lifted);
  FromBinary(binary, message);
  if (decoding) decoding->MoveInto(message);
  std::string().swap(binary);
  give(binary_share);
  // JSON is held to what its binary form would be, to the byte, so that one request is taken or refused alike in
  // either.
  if (const size_t size = decoding ? message.ByteSizeLong() : 0; size > kMaxMessageBytes) {
    throw TooLarge(fmt::format("message of {} bytes", size));
  }
  // It holds all that it will.
  claimBeyond(0);
}

}  // namespace orvane::rpc
