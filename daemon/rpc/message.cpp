#include "rpc/message.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::rpc {
namespace {

namespace protobuf = google::protobuf;
using Field = protobuf::FieldDescriptor;

std::vector<const Field*> setFields(const Message& message) {
  std::vector<const Field*> fields;
  message.GetReflection()->ListFields(message, &fields);
  return fields;
}

bool hasValidStrings(const Message& message) {
  const protobuf::Reflection& reflection = *message.GetReflection();
  std::string scratch;
  for (const Field* field : setFields(message)) {
    const bool repeated = field->is_repeated();
    for (int i = 0, count = repeated ? reflection.FieldSize(message, field) : 1; i < count; ++i) {
      if (field->type() == Field::TYPE_STRING &&
          !ValidUtf8(repeated ? reflection.GetRepeatedStringReference(message, field, i, &scratch)
                              : reflection.GetStringReference(message, field, &scratch))) {
        return false;
      }
      if (field->type() == Field::TYPE_MESSAGE &&
          !hasValidStrings(repeated ? reflection.GetRepeatedMessage(message, field, i)
                                    : reflection.GetMessage(message, field))) {
        return false;
      }
    }
  }
  return true;
}

// Encodes the message itself or, in the rare case that it needs repair, a copy.
std::string encodeValid(const Message& message, auto encode) {
  if (hasValidStrings(message)) return encode(message);
  const std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  RepairStrings(*copy);
  return encode(*copy);
}

}  // namespace

void RepairStrings(Message& message) {
  const protobuf::Reflection& reflection = *message.GetReflection();
  for (const Field* field : setFields(message)) {
    const bool is_string = field->type() == Field::TYPE_STRING;
    if (!is_string && field->type() != Field::TYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
        if (is_string) {
          reflection.SetRepeatedString(&message, field, i, RepairUtf8(reflection.GetRepeatedString(message, field, i)));
        } else {
          RepairStrings(*reflection.MutableRepeatedMessage(&message, field, i));
        }
      }
    } else if (is_string) {
      reflection.SetString(&message, field, RepairUtf8(reflection.GetString(message, field)));
    } else {
      RepairStrings(*reflection.MutableMessage(&message, field));
    }
  }
}

std::string ToBinary(const Message& message) {
  return encodeValid(message, [](const Message& valid) {
    std::string bytes;
    if (!valid.SerializeToString(&bytes)) throw Error("marshal {}: larger than 2 GiB", valid.GetTypeName());
    return bytes;
  });
}

void FromBinary(std::string_view bytes, Message& message) {
  if (bytes.size() > INT_MAX || !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw Error("unmarshal into {}: invalid wire-format data", message.GetTypeName());
  }
}

std::string ToJson(const Message& message) {
  return encodeValid(message, [](const Message& valid) {
    std::string text;
    const auto status = protobuf::util::MessageToJsonString(valid, &text);
    if (!status.ok()) throw Error("marshal {}: {}", valid.GetTypeName(), status.message().as_string());
    return text;
  });
}

void FromJson(std::string_view text, Message& message, UnknownFields unknown) {
  if (text.empty()) throw Error("zero-length payload is not a valid JSON object");
  // The parser below would also take bare keys and single quotes.
  if (!json::Valid(text)) throw Error("unmarshal into {}: not valid JSON", message.GetTypeName());
  protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = unknown == UnknownFields::kIgnore;
  const auto status = protobuf::util::JsonStringToMessage({text.data(), text.size()}, &message, options);
  if (!status.ok()) throw Error("unmarshal into {}: {}", message.GetTypeName(), status.message().as_string());
}

}  // namespace orvane::rpc
