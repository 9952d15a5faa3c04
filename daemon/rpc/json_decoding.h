// JSON on its way into a message, in two steps, so that its caller may let go of the text in between. Protobuf's
// converter builds the whole binary form in a buffer of its own, which doubles as it grows, beside a decoded copy of
// each base64 value: a paste of 64 MiB held some 250 MiB in it beyond the text. So the large values of bytes and string
// fields (base64, and text with its escapes) are taken out of the text first and decoded apart, into what the message
// will then hold, and the converter is given the rest. For one thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rpc/message.h"

namespace google::protobuf {
class FieldDescriptor;
}

namespace orvane::rpc {

// The values that are taken out of the text: smaller ones cost the converter little.
inline constexpr size_t kLiftedValueBytes = 64 * 1024;
// A value's decoded copy that is shorter than the room made for it by more than this part of that room is moved into
// room of its own length, as one of escaped text is.
inline constexpr size_t kShrunkFraction = 8;
// What the converter may hold beside its output for each byte of the text it is given, which the caller counts.
inline constexpr size_t kConverterBytesPerTextByte = 3;

class JsonDecoding {
 public:
  // Decodes `text`, which it changes: each value taken out is left an empty string. `growing` is told of each piece
  // that the decoded forms take before they take it, and may throw; `planned` is told first, once, the most that they
  // will take in all. Throws the errors of FromJson.
  JsonDecoding(std::string& text, const Message& like, const std::function<void(size_t)>& growing,
               const std::function<void(size_t)>& planned = {});

  // The rest of the message, without the values taken out.
  std::string& binary() { return binary_; }
  // Of what `growing` was told: what those values hold, their own lengths, and what the converter and the decoding had
  // beside their output, let go of now.
  size_t lifted_bytes() const { return lifted_bytes_; }
  size_t room_bytes() const { return room_bytes_; }
  // How long those values are, which their room may exceed by a little.
  size_t value_bytes() const { return value_bytes_; }
  // Puts the values taken out into `message`, parsed from binary(), without a copy.
  void MoveInto(Message& message);

 private:
  struct Step {
    const google::protobuf::FieldDescriptor* field;
    int index;  // of an element of a repeated field; -1 for a single one
  };
  struct Value {
    std::vector<Step> path;
    std::string bytes;
  };

  std::string binary_;
  std::vector<Value> values_;
  size_t lifted_bytes_ = 0, room_bytes_ = 0, value_bytes_ = 0;
};

}  // namespace orvane::rpc
