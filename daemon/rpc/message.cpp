#include "rpc/message.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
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

// Whether a string can be reached through the field, at any depth.
bool reachesString(const Field* field) {
  std::vector<const protobuf::Descriptor*> pending;
  std::unordered_set<const protobuf::Descriptor*> seen;
  const auto visit = [&](const Field* next) {
    if (next->type() == Field::TYPE_STRING) return true;
    if (next->message_type() && seen.insert(next->message_type()).second) pending.push_back(next->message_type());
    return false;
  };
  if (visit(field)) return true;
  while (!pending.empty()) {
    const protobuf::Descriptor* type = pending.back();
    pending.pop_back();
    if (type->extension_range_count() > 0) return true;
    for (int i = 0; i < type->field_count(); ++i) {
      if (visit(type->field(i))) return true;
    }
  }
  return false;
}

// The fields of a type through which a string can be reached; nothing for a type whose fields cannot all be known
// ahead, which is then walked by the fields that are set. Most of what streams and short answers carry holds no
// string, and walking their fields cost more than encoding them. Only the compiled-in types are remembered, since
// they live as long as the process.
const std::optional<std::vector<const Field*>>& stringPaths(const protobuf::Descriptor* type) {
  static const std::optional<std::vector<const Field*>> unknown;
  thread_local std::unordered_map<const protobuf::Descriptor*, std::optional<std::vector<const Field*>>> known;
  if (const auto found = known.find(type); found != known.end()) return found->second;
  if (type->file()->pool() != protobuf::DescriptorPool::generated_pool() || type->extension_range_count() > 0) {
    return unknown;
  }
  std::vector<const Field*> paths;
  for (int i = 0; i < type->field_count(); ++i) {
    if (reachesString(type->field(i))) paths.push_back(type->field(i));
  }
  return known.emplace(type, std::move(paths)).first->second;
}

bool hasValidStrings(const Message& message) {
  const auto& paths = stringPaths(message.GetDescriptor());
  if (paths && paths->empty()) return true;
  const protobuf::Reflection& reflection = *message.GetReflection();
  const std::vector<const Field*> set = paths ? std::vector<const Field*>() : setFields(message);
  std::string scratch;
  for (const Field* field : paths ? *paths : set) {
    const bool repeated = field->is_repeated();
    if (!repeated && field->type() == Field::TYPE_MESSAGE && !reflection.HasField(message, field)) continue;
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
auto encodeValid(const Message& message, auto encode) {
  if (hasValidStrings(message)) return encode(message);
  const std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  RepairStrings(*copy);
  return encode(*copy);
}

struct DepthWalk {
  std::vector<std::string> path;
  bool opaque = false;  // inside a well-known type, whose fields are not named

  bool tooDeep(const Message& message, int json, int wire) {
    if (json > kMaxJsonDepth || wire > kMaxWireDepth) return true;
    const protobuf::Reflection& reflection = *message.GetReflection();
    for (const Field* field : setFields(message)) {
      if (field->cpp_type() != Field::CPPTYPE_MESSAGE) continue;
      const Field* key = field->is_map() ? field->message_type()->map_key() : nullptr;
      const Field* value = field->is_map() ? field->message_type()->map_value() : nullptr;
      for (int i = 0, count = field->is_repeated() ? reflection.FieldSize(message, field) : 1; i < count; ++i) {
        const Message& child = field->is_repeated() ? reflection.GetRepeatedMessage(message, field, i)
                                                    : reflection.GetMessage(message, field);
        const bool was_opaque = opaque;
        if (!opaque) {
          path.push_back(field->is_repeated() && !key ? fmt::format("{}[{}]", field->name(), i) : field->name());
          if (key)
            path.push_back(key->cpp_type() == Field::CPPTYPE_STRING ? child.GetReflection()->GetString(child, key)
                                                                    : std::to_string(i));
          opaque = child.GetDescriptor()->file()->package() == "google.protobuf";
        }
        // A map's entry is a message to the binary form only; its value, when it is one, is the next level.
        const bool found = !key ? tooDeep(child, json + 1, wire + 1)
                                : value->cpp_type() == Field::CPPTYPE_MESSAGE &&
                                      tooDeep(child.GetReflection()->GetMessage(child, value), json + 1, wire + 2);
        if (found) return true;
        if (!was_opaque) path.resize(path.size() - (key ? 2 : 1));
        opaque = was_opaque;
      }
    }
    return false;
  }
};

}  // namespace

std::optional<std::vector<std::string>> TooDeepAt(const Message& message, int enclosing) {
  DepthWalk walk;
  if (!walk.tooDeep(message, enclosing + 1, enclosing + 1)) return std::nullopt;
  return std::move(walk.path);
}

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
  std::string bytes;
  AppendBinary(message, bytes);
  return bytes;
}

void AppendBinary(const Message& message, std::string& bytes) {
  encodeValid(message, [&](const Message& valid) {
    if (!valid.AppendToString(&bytes)) throw Error("marshal {}: larger than 2 GiB", valid.GetTypeName());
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

namespace {

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com";
// The binary form grows by pieces of its own size between these, so that what it takes is close to what it holds.
constexpr size_t kLeastBinaryPieceBytes = 4 * 1024, kMostBinaryPieceBytes = 4 * 1024 * 1024;

// A string that grows as the converter asks, telling `growing` first. What `growing` throws ends the conversion, and
// is thrown again once the converter has returned.
class GrowingString final : public protobuf::io::ZeroCopyOutputStream {
 public:
  GrowingString(std::string& bytes, const std::function<void(size_t)>& growing) : bytes_(bytes), growing_(growing) {}

  bool Next(void** data, int* size) override {
    const size_t old = bytes_.size();
    const size_t next = old + std::clamp(old, kLeastBinaryPieceBytes, kMostBinaryPieceBytes);
    if (next > INT_MAX) return false;
    if (growing_ && (failure_ = Try([&] { growing_(next - old); }))) return false;
    bytes_.resize(next);
    *data = bytes_.data() + old;
    *size = static_cast<int>(next - old);
    return true;
  }
  void BackUp(int count) override { bytes_.resize(bytes_.size() - static_cast<size_t>(count)); }
  int64_t ByteCount() const override { return static_cast<int64_t>(bytes_.size()); }

  void ThrowFailure() const {
    if (failure_) throw *failure_;
  }

 private:
  std::string& bytes_;
  const std::function<void(size_t)>& growing_;
  std::optional<Error> failure_;
};

protobuf::util::TypeResolver& generatedTypes() {
  static const std::unique_ptr<protobuf::util::TypeResolver> resolver(protobuf::util::NewTypeResolverForDescriptorPool(
      std::string(kTypeUrlPrefix), protobuf::DescriptorPool::generated_pool()));
  return *resolver;
}

void checkJsonText(std::string_view text, const Message& like) {
  if (text.empty()) throw Error("zero-length payload is not a valid JSON object");
  // The parsers below would also take bare keys and single quotes.
  if (!json::Valid(text)) throw Error("unmarshal into {}: not valid JSON", like.GetTypeName());
}

}  // namespace

std::string JsonToBinary(std::string_view text, const Message& like, const std::function<void(size_t)>& growing) {
  checkJsonText(text, like);
  if (text.size() > INT_MAX) throw Error("unmarshal into {}: larger than 2 GiB", like.GetTypeName());
  protobuf::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  std::string binary;
  GrowingString output(binary, growing);
  protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = protobuf::util::JsonToBinaryStream(
      &generatedTypes(), fmt::format("{}/{}", kTypeUrlPrefix, like.GetDescriptor()->full_name()), &input, &output,
      options);
  output.ThrowFailure();
  if (!status.ok()) throw Error("unmarshal into {}: {}", like.GetTypeName(), status.message().as_string());
  return binary;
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
