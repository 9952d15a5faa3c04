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

// Sends protobuf's own complaints, such as one for each string of a request that is not UTF-8, which the parser then
// refuses, to the log at debug level rather than to the standard error: no client can fill the log with them.
void QuietProtobufLog();

// Replaces every invalid byte in the message's strings, at any depth, with U+FFFD. `bytes` fields stay as they are.
void RepairStrings(Message& message);

std::string ToBinary(const Message& message);
// The same, at the end of `bytes`: behind a frame's prefix, say, which then needs no copy of the message.
void AppendBinary(const Message& message, std::string& bytes);
void FromBinary(std::string_view bytes, Message& message);
// About how much a message like `like` holds in memory once `bytes` are parsed into it: its objects, their fields,
// the arrays of repeated ones and the allocator's rounding. An element can hold many times what it takes on the wire
// (an empty message there is two bytes), so this bounds a message before it is parsed. Where the wire form is broken,
// what it counted up to there: parsing then refuses it.
size_t DecodedBytes(std::string_view bytes, const Message& like);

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
}  // namespace orvane::rpc
