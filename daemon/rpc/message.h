// API messages as bytes and as JSON text. No function here ever writes a string that is not UTF-8, so a handler may put
// raw text from a terminal, a log or a path straight into a message.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace orvane::rpc {

using Message = google::protobuf::Message;

// Replaces every invalid byte in the message's strings, at any depth, with U+FFFD. `bytes` fields stay as they are.
void RepairStrings(Message& message);

std::string ToBinary(const Message& message);
// The same, at the end of `bytes`: behind a frame's prefix, say, which then needs no copy of the message.
void AppendBinary(const Message& message, std::string& bytes);
void FromBinary(std::string_view bytes, Message& message);

// The standard proto3 mapping, on one line.
std::string ToJson(const Message& message);

// How deep messages may nest in what the API carries: protobuf's JSON printer refuses a 66th level, and its binary
// parser a 101st, counting each entry of a map as a level of its own.
inline constexpr int kMaxJsonDepth = 65, kMaxWireDepth = 100;

// Where `message`, held `enclosing` levels down in a message, would nest too deeply for one of the two forms: the
// names of the fields down to there, a map's key after its field and an element's index on it ("steps", "a",
// "triggers[0]"). The walk does not go into the well-known types, so their field is the last name. Nothing: it fits.
std::optional<std::vector<std::string>> TooDeepAt(const Message& message, int enclosing);

enum class UnknownFields { kIgnore, kRefuse };
void FromJson(std::string_view text, Message& message, UnknownFields unknown = UnknownFields::kIgnore);
// What FromJson reads `text` as, in the binary form of a message like `like`: JSON is decoded by way of it, and a
// caller that lets go of the text before FromBinary holds no more than two forms at once. `growing` is told of each
// piece that the binary form grows by, and may throw.
std::string JsonToBinary(std::string_view text, const Message& like, const std::function<void(size_t)>& growing);

}  // namespace orvane::rpc
