// API messages as bytes and as JSON text. No function here ever writes a string that is not UTF-8, so a handler may put
// raw text from a terminal, a log or a path straight into a message.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace orvane::rpc {

using Message = google::protobuf::Message;

// Replaces every invalid byte in the message's strings, at any depth, with U+FFFD. `bytes` fields stay as they are.
void RepairStrings(Message& message);

std::string ToBinary(const Message& message);
void FromBinary(std::string_view bytes, Message& message);

// The standard proto3 mapping, on one line.
std::string ToJson(const Message& message);

enum class UnknownFields { kIgnore, kRefuse };
void FromJson(std::string_view text, Message& message, UnknownFields unknown = UnknownFields::kIgnore);

}  // namespace orvane::rpc
