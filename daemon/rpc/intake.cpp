#include "rpc/intake.h"

namespace orvane::rpc {
namespace {

constexpr size_t kFirstBodyBytes = 4 * KiB;
// What a message may take beyond the budget: all that a small call needs. Every call in flight may hold it, and they
// are bounded by the connections and streams that clients may hold.
constexpr size_t kUnbudgetedBytes = 16 * KiB;
// A message that is decompressed takes its share a piece at a time.
constexpr size_t kInflatedStepBytes = 1 * MiB;

ByteBudget& processBudget() {
  static ByteBudget budget(kMaxInFlightBytes);
  return budget;
}

size_t budgeted(size_t taken) { return taken - std::min(taken, kUnbudgetedBytes); }

}  // namespace

Intake::Intake(size_t limit_bytes) : limit_bytes_(limit_bytes), share_(processBudget()) {}

void Intake::take(const Context& ctx, size_t bytes) {
  // The first bytes cost the budget nothing, so that large messages never hold up a small call such as a Handshake.
  const size_t more = budgeted(taken_ + bytes) - budgeted(taken_);
  if (more == 0 || share_.Take(ctx, more, kInFlightWait)) {
    taken_ += bytes;
    return;
  }
  ctx.Check();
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
  // One byte more than announced finds the end without growing the buffer. A share of that much is taken at once, so
  // that two large messages never each hold a part of what they need and wait for the rest.
  const size_t first = expected_bytes ? *expected_bytes + 1 : kFirstBodyBytes;
  std::string bytes;
  size_t size = 0;
  while (true) {
    if (size == bytes.size()) {
      if (size > limit_bytes_) throw TooLarge("message", limit_bytes_);
      const size_t next = std::min(limit_bytes_ + 1, size == 0 ? first : 2 * size);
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

std::optional<Envelope> Intake::ReadEnvelope(const Context& ctx, Reader& reader) {
  return Envelope::Read(
      ctx, reader,
      [&](size_t size) {
        take(ctx, size);
        input_ += size;
      },
      limit_bytes_);
}

std::string Intake::Decompress(const Context& ctx, std::string payload, Code code) {
  size_t held = 0;
  std::string inflated = rpc::Decompress(
      payload, code,
      [&](size_t size) {
        if (size <= held) return;
        const size_t step = std::min(std::max(size - held, kInflatedStepBytes), limit_bytes_ - held);
        take(ctx, step);
        held += step;
      },
      limit_bytes_);
  std::string().swap(payload);
  give(std::exchange(input_, held));
  return inflated;
}

void Intake::Decode(const Context& ctx, std::string bytes, bool json, Message& message) {
  std::string binary;
  size_t binary_share = 0;
  if (json) {
    binary = JsonToBinary(bytes, message, [&](size_t size) {
      take(ctx, size);
      binary_share += size;
    });
    std::string().swap(bytes);
    give(std::exchange(input_, 0));
  } else {
    binary = std::move(bytes);
    binary_share = std::exchange(input_, 0);
  }
  if (binary.size() > kMaxMessageBytes) throw TooLarge(fmt::format("message of {} bytes", binary.size()));
  // The message holds about as much as its binary form.
  take(ctx, binary.size());
  FromBinary(binary, message);
  std::string().swap(binary);
  give(binary_share);
}

}  // namespace orvane::rpc
