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

}  // namespace

Intake::Intake() : share_(processBudget()) {}

void Intake::take(const Context& ctx, size_t bytes) {
  // The first bytes cost the budget nothing, so that large messages never hold up a small call such as a Handshake.
  const size_t unbudgeted = std::min(bytes, kUnbudgetedBytes - std::min(kUnbudgetedBytes, taken_));
  taken_ += bytes;
  if (unbudgeted == bytes || share_.Take(ctx.WithTimeout(kInFlightWait), bytes - unbudgeted)) return;
  ctx.Check();
  throw Error(ErrInFlightFull,
              fmt::format("the messages in flight already hold the {} MiB that they may share; try again",
                          kMaxInFlightBytes / MiB))
      .WithCode(Code::kResourceExhausted);
}

std::string Intake::ReadBody(const Context& ctx, Reader& reader, std::optional<uint64_t> expected_bytes,
                             size_t copies) {
  if (expected_bytes && *expected_bytes > kMaxMessageBytes)
    throw TooLarge(fmt::format("message of {} bytes", *expected_bytes));
  // One byte more than announced finds the end without growing the buffer. A share of that much is taken at once, so
  // that two large messages never each hold a part of what they need and wait for the rest.
  const size_t first = expected_bytes ? *expected_bytes + 1 : kFirstBodyBytes;
  std::string bytes;
  size_t size = 0;
  while (true) {
    if (size == bytes.size()) {
      if (size > kMaxMessageBytes) throw TooLarge("message");
      const size_t next = std::min(kMaxMessageBytes + 1, size == 0 ? first : 2 * size);
      take(ctx, copies * (next - size));
      bytes.resize(next);
    }
    const size_t count = reader.Read(ctx, std::span(bytes).subspan(size));
    if (count == 0) break;
    size += count;
  }
  bytes.resize(size);
  return bytes;
}

std::optional<Envelope> Intake::ReadEnvelope(const Context& ctx, Reader& reader, size_t copies) {
  return Envelope::Read(ctx, reader, [&](size_t size) { take(ctx, copies * size); });
}

std::string Intake::Decompress(const Context& ctx, std::string_view payload, Code code, size_t copies) {
  size_t held = 0;
  return rpc::Decompress(payload, code, [&](size_t size) {
    if (size <= held) return;
    const size_t step = std::min(std::max(size - held, kInflatedStepBytes), kMaxMessageBytes - held);
    take(ctx, copies * step);
    held += step;
  });
}

}  // namespace orvane::rpc
