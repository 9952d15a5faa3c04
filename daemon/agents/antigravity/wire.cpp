/*
 * Reads the protobuf wire format without a schema, so callers address fields by number. All walks
 * the records of one message with takeVarint and takeSize, At follows a path of nested fields
 * through it, and Text returns the bytes at the end of such a path. Malformed input ends the walk
 * and is not reported.
 */
#include "agents/antigravity/wire.h"

#include <cstdint>
#include <optional>

#include "base/unicode.h"

namespace orvane::agents {
namespace {

enum WireType { kVarint, kFixed64, kBytes, kGroupStart, kGroupEnd, kFixed32 };

std::optional<uint64_t> takeVarint(std::string_view& rest) {
  uint64_t value = 0;
  // At most ten bytes are taken. AC 02 gives 44 + (2 << 7) = 300.
  for (int shift = 0; shift < 64 && !rest.empty(); shift += 7) {
    const uint8_t byte = rest.front();
    rest.remove_prefix(1);
    value |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return value;
  }
  return std::nullopt;
}

// Consumes a value's varint, if it has one, and tells how many more bytes it takes. Nothing when it is malformed.
std::optional<uint64_t> takeSize(uint64_t type, std::string_view& rest) {
  switch (type) {
    case kVarint:
      return takeVarint(rest) ? std::optional<uint64_t>(0) : std::nullopt;
    case kFixed64:
      return 8;
    case kBytes:
      return takeVarint(rest);
    case kGroupStart:
    // Group markers carry no length; the records between them are walked like others, and All
    // tracks the depth.
    case kGroupEnd:
      return 0;
    case kFixed32:
      return 4;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<WireMessage> WireMessage::All(int number) const {
  std::vector<WireMessage> found;
  std::string_view rest = bytes_;
  int64_t open_groups = 0;
  while (const auto tag = takeVarint(rest)) {
    const uint64_t field = *tag >> 3, type = *tag & 7;
    const auto size = takeSize(type, rest);
    open_groups += (type == kGroupStart) - (type == kGroupEnd);
    // Stops at the first bad record but keeps the fields found before it. The size check must
    // precede the substr and remove_prefix below.
    if (field == 0 || !size || *size > rest.size() || open_groups < 0) break;
    if (type == kBytes && field == uint64_t(number) && open_groups == 0) found.emplace_back(rest.substr(0, *size));
    rest.remove_prefix(*size);
  }
  return found;
}

WireMessage WireMessage::At(std::initializer_list<int> path) const {
  WireMessage message = *this;
  for (const int number : path) {
    const std::vector<WireMessage> fields = message.All(number);
    // The first of repeated fields is taken. A missing one gives an empty message, in which the
    // rest of the path finds nothing either.
    message = fields.empty() ? WireMessage() : fields.front();
  }
  return message;
}

std::string WireMessage::Text(std::initializer_list<int> path) const { return RepairUtf8(At(path).bytes_, ""); }

}  // namespace orvane::agents
