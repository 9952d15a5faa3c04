#include "rpc/message.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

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

// A copy of the message whose strings are made UTF-8, for the rare message that holds one that is not.
std::unique_ptr<Message> repairedCopy(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  RepairStrings(*copy);
  return copy;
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

void FromBinary(std::string_view bytes, Message& message) {
  if (bytes.size() > INT_MAX || !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw Error("unmarshal into {}: invalid wire-format data", message.GetTypeName());
  }
}

namespace {

// What the allocator hands out for `bytes`: a header, its alignment, and never less than its least block.
constexpr size_t allocated(size_t bytes) { return std::max<size_t>(32, (bytes + 8 + 15) / 16 * 16); }
// The array of a repeated field doubles as it grows, so that each element may have twice its own room.
constexpr size_t kGrowth = 2;
constexpr size_t kPointerBytes = sizeof(void*), kStringObjectBytes = sizeof(std::string);
// An unknown field's entry in its message's set of them; the part of a map's table that each node may have, as it
// grows to keep a quarter of its buckets free.
constexpr size_t kUnknownFieldBytes = 16, kMapTableBytes = 3 * kPointerBytes;
// The table that a map's first node makes.
constexpr size_t kMapLeastTableBytes = 8 * kPointerBytes;

bool readVarint(const char*& p, const char* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const auto byte = static_cast<uint8_t>(*p++);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

size_t scalarBytes(const Field& field) {
  switch (field.cpp_type()) {
    case Field::CPPTYPE_INT64:
    case Field::CPPTYPE_UINT64:
    case Field::CPPTYPE_DOUBLE:
      return 8;
    case Field::CPPTYPE_BOOL:
      return 1;
    default:
      return 4;
  }
}

// Whether a field of the message reads a value of `wire_type`, rather than keeping it as an unknown one.
bool readsAs(const Field& field, uint64_t wire_type) {
  if (wire_type == 2 && field.is_packable()) return true;
  switch (field.type()) {
    case Field::TYPE_FIXED64:
    case Field::TYPE_SFIXED64:
    case Field::TYPE_DOUBLE:
      return wire_type == 1;
    case Field::TYPE_FIXED32:
    case Field::TYPE_SFIXED32:
    case Field::TYPE_FLOAT:
      return wire_type == 5;
    case Field::TYPE_STRING:
    case Field::TYPE_BYTES:
    case Field::TYPE_MESSAGE:
      return wire_type == 2;
    case Field::TYPE_GROUP:
      return wire_type == 3;
    default:
      return wire_type == 0;
  }
}

bool skipValue(const char*& p, const char* end, uint64_t wire_type, int depth);

// Skips the rest of a group, its end included.
bool skipGroup(const char*& p, const char* end, int depth) {
  while (p < end) {
    uint64_t tag = 0;
    if (!readVarint(p, end, tag)) return false;
    if ((tag & 7) == 4) return true;
    if (!skipValue(p, end, tag & 7, depth)) return false;
  }
  return false;
}

bool skipValue(const char*& p, const char* end, uint64_t wire_type, int depth) {
  uint64_t value = 0;
  switch (wire_type) {
    case 0:
      return readVarint(p, end, value);
    case 1:
    case 5: {
      const size_t width = wire_type == 1 ? 8 : 4;
      if (static_cast<size_t>(end - p) < width) return false;
      p += width;
      return true;
    }
    case 2:
      if (!readVarint(p, end, value) || value > static_cast<size_t>(end - p)) return false;
      p += value;
      return true;
    case 3:
      return depth < kMaxWireDepth && skipGroup(p, end, depth + 1);
    default:
      return false;
  }
}

// Whether each string that the wire form of a message of `type` holds is UTF-8. It looks only into the fields through
// which a string can be reached, and skips the rest by their lengths. Reflection would read a map through the repeated
// form, into which protobuf copies it whole, and again at each level of maps within it; the wire form of a map is its
// entries. A form deeper than a message may be is taken for one that needs repair.
bool validStrings(std::string_view wire, const protobuf::Descriptor* type, int depth = 0) {
  if (const auto& paths = stringPaths(type); paths && paths->empty()) return true;
  if (depth >= kMaxWireDepth) return false;
  const char* p = wire.data();
  const char* const end = p + wire.size();
  while (p < end) {
    uint64_t tag = 0, length = 0;
    if (!readVarint(p, end, tag) || tag >> 32 != 0) return true;  // what the encoder made, which no reader takes
    const Field* field = type->FindFieldByNumber(static_cast<int>(tag >> 3));
    const bool holds =
        field && (tag & 7) == 2 && (field->type() == Field::TYPE_STRING || field->type() == Field::TYPE_MESSAGE);
    if (!holds) {
      if (!skipValue(p, end, tag & 7, depth)) return true;
      continue;
    }
    if (!readVarint(p, end, length) || length > static_cast<size_t>(end - p)) return true;
    const std::string_view value(p, length);
    p += length;
    const bool valid =
        field->type() == Field::TYPE_STRING ? ValidUtf8(value) : validStrings(value, field->message_type(), depth + 1);
    if (!valid) return false;
  }
  return true;
}

// The key of a map's entry, as a name on a path, and its value, from the entry's wire form.
std::pair<std::string, std::string_view> entryParts(std::string_view entry, const protobuf::Descriptor& type,
                                                    int index) {
  std::string key = type.map_key()->cpp_type() == Field::CPPTYPE_STRING ? "" : std::to_string(index);
  std::string_view value;
  const char* p = entry.data();
  const char* const end = p + entry.size();
  while (p < end) {
    uint64_t tag = 0, length = 0;
    if (!readVarint(p, end, tag)) break;
    if ((tag & 7) != 2) {
      if (!skipValue(p, end, tag & 7, 0)) break;
      continue;
    }
    if (!readVarint(p, end, length) || length > static_cast<size_t>(end - p)) break;
    if (tag >> 3 == 1 && type.map_key()->cpp_type() == Field::CPPTYPE_STRING) key.assign(p, length);
    if (tag >> 3 == 2) value = {p, length};
    p += length;
  }
  return {std::move(key), value};
}

// Walks the wire form of a message for the first place that one of the two forms cannot carry: through reflection, a
// map is read in the repeated form, into which protobuf copies it, at each level of maps within maps.
struct DepthWalk {
  std::vector<std::string> path;
  bool opaque = false;  // inside a well-known type, whose fields are not named

  bool tooDeep(std::string_view wire, const protobuf::Descriptor& type, int json, int wire_depth) {
    if (json > kMaxJsonDepth || wire_depth > kMaxWireDepth) return true;
    std::vector<std::pair<const Field*, int>> elements;  // how many of each repeated field came before
    const char* p = wire.data();
    const char* const end = p + wire.size();
    while (p < end) {
      uint64_t tag = 0, length = 0;
      if (!readVarint(p, end, tag) || tag >> 32 != 0) return false;
      const Field* field = type.FindFieldByNumber(static_cast<int>(tag >> 3));
      if (!field || (tag & 7) != 2 || field->cpp_type() != Field::CPPTYPE_MESSAGE) {
        if (!skipValue(p, end, tag & 7, wire_depth)) return false;
        continue;
      }
      if (!readVarint(p, end, length) || length > static_cast<size_t>(end - p)) return false;
      const std::string_view value(p, length);
      p += length;
      int index = 0;
      if (field->is_repeated()) {
        auto counted = std::ranges::find(elements, field, &std::pair<const Field*, int>::first);
        if (counted == elements.end()) counted = elements.insert(elements.end(), {field, 0});
        index = counted->second++;
      }
      // A map's entry is a message to the binary form only; its value, when it is one, is the next level.
      if (field->is_map()) {
        const Field& value_field = *field->message_type()->map_value();
        if (value_field.cpp_type() != Field::CPPTYPE_MESSAGE) continue;
        auto [key, inner] = entryParts(value, *field->message_type(), index);
        if (descend(inner, *value_field.message_type(), {field->name(), std::move(key)}, json + 1, wire_depth + 2)) {
          return true;
        }
        continue;
      }
      const std::string name = field->is_repeated() ? fmt::format("{}[{}]", field->name(), index) : field->name();
      if (descend(value, *field->message_type(), {name}, json + 1, wire_depth + 1)) return true;
    }
    return false;
  }

  // Walks into a message under the names that lead to it; they stay on the path where it is too deep.
  bool descend(std::string_view wire, const protobuf::Descriptor& type, std::initializer_list<std::string> names,
               int json, int wire_depth) {
    const bool was_opaque = opaque;
    if (!opaque) {
      path.insert(path.end(), names);
      opaque = type.file()->package() == "google.protobuf";
    }
    if (tooDeep(wire, type, json, wire_depth)) return true;
    if (!was_opaque) path.resize(path.size() - names.size());
    opaque = was_opaque;
    return false;
  }
};

void appendEncoded(const Message& message, std::string& bytes) {
  if (!message.AppendToString(&bytes)) throw Error("marshal {}: larger than 2 GiB", message.GetTypeName());
}

// A string or bytes held by a message: its object, and its characters where they do not fit inside it.
size_t stringBytes(size_t length) {
  return allocated(kStringObjectBytes) + (length < kStringObjectBytes / 2 ? 0 : allocated(length + 1));
}

// What an empty message of the type holds, its object and nothing beyond, measured on an instance of its own rather
// than on the type's prototype, whose fields are left unmade or shared. Remembered for the compiled-in types, which
// live as long as the process.
size_t emptyObjectBytes(const protobuf::Descriptor* type) {
  thread_local std::unordered_map<const protobuf::Descriptor*, size_t> known;
  if (const auto found = known.find(type); found != known.end()) return found->second;
  const Message* prototype = protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (!prototype) return kStringObjectBytes;
  const std::unique_ptr<Message> empty(prototype->New());
  const size_t bytes = empty->SpaceUsedLong();
  if (type->file()->pool() == protobuf::DescriptorPool::generated_pool()) known.emplace(type, bytes);
  return bytes;
}

// What a map's key or value takes inside its node: itself, or the object of a string or message, which is there even
// when the wire leaves it out.
size_t inNodeBytes(const Field& field) {
  if (field.cpp_type() == Field::CPPTYPE_STRING) return kStringObjectBytes;
  if (field.cpp_type() == Field::CPPTYPE_MESSAGE) return emptyObjectBytes(field.message_type());
  return scalarBytes(field);
}

// What an empty message of the type holds once allocated. A map's entry is no message once parsed: it lives in its
// map's node, as its key, its value and a link, and the map's table holds a few pointers more for each node. What a
// string or message holds beyond its object in the node is counted as the walk reaches it.
size_t emptyBytes(const protobuf::Descriptor* type) {
  if (!type->options().map_entry()) return allocated(emptyObjectBytes(type));
  return allocated(inNodeBytes(*type->map_key()) + inNodeBytes(*type->map_value()) + kPointerBytes) + kMapTableBytes;
}

// Walks the wire form of a message, adding up what each field will hold.
class DecodedSize {
 public:
  size_t bytes = 0;

  size_t objectBytes(const protobuf::Descriptor* type) {
    const auto [entry, added] = objects_.try_emplace(type, 0);
    if (added) entry->second = emptyBytes(type);
    return entry->second;
  }

  // False where the wire form is broken. Stops at `end` or at the end of a group.
  bool walk(const char*& p, const char* end, const protobuf::Descriptor* type, int depth) {
    bool unknown_set = false;
    std::vector<const Field*> maps;  // of this message, each of which has a table of its own
    while (p < end) {
      uint64_t tag = 0, value = 0;
      if (!readVarint(p, end, tag) || tag >> 32 != 0) return false;
      const Field* field = type ? type->FindFieldByNumber(static_cast<int>(tag >> 3)) : nullptr;
      // A field in another wire form than its own is kept among the unknown ones.
      if (field && !readsAs(*field, tag & 7)) field = nullptr;
      // A message's unknown fields are kept in a set of their own, made for the first of them.
      if (!field && type && !unknown_set) {
        bytes += allocated(sizeof(void*) + sizeof(protobuf::UnknownFieldSet));
        unknown_set = true;
      }
      const bool known_scalar =
          field && field->cpp_type() != Field::CPPTYPE_STRING && field->cpp_type() != Field::CPPTYPE_MESSAGE;
      const size_t scalar = !known_scalar          ? kUnknownFieldBytes * kGrowth
                            : field->is_repeated() ? scalarBytes(*field) * kGrowth
                                                   : 0;
      switch (tag & 7) {
        case 0:
          if (!readVarint(p, end, value)) return false;
          bytes += scalar;
          break;
        case 1:
        case 5: {
          const size_t width = (tag & 7) == 1 ? 8 : 4;
          if (static_cast<size_t>(end - p) < width) return false;
          p += width;
          bytes += scalar;
          break;
        }
        case 2:
          if (!readVarint(p, end, value) || value > static_cast<size_t>(end - p)) return false;
          if (field && field->is_map() && std::ranges::find(maps, field) == maps.end()) {
            maps.push_back(field);
            bytes += kMapLeastTableBytes;
          }
          if (!delimited(p, p + value, field, depth)) return false;
          p += value;
          break;
        case 3:
          if (depth >= kMaxWireDepth) return false;
          bytes += kUnknownFieldBytes * kGrowth + allocated(sizeof(protobuf::UnknownFieldSet));
          if (!walk(p, end, nullptr, depth + 1)) return false;
          break;
        case 4:
          return true;
        default:
          return false;
      }
    }
    return true;
  }

 private:
  bool delimited(const char* p, const char* end, const Field* field, int depth) {
    const size_t element = field && field->is_repeated() ? kPointerBytes * kGrowth : 0;
    if (field && field->cpp_type() == Field::CPPTYPE_MESSAGE) {
      if (depth >= kMaxWireDepth) return false;
      // A map's value lives in its node, which was counted with its entry.
      const bool in_node = field->containing_type()->options().map_entry();
      bytes += (in_node ? 0 : objectBytes(field->message_type())) + element;
      return walk(p, end, field->message_type(), depth + 1);
    }
    if (field && field->is_packable()) {
      size_t count = 0;
      if (field->type() == Field::TYPE_FIXED64 || field->type() == Field::TYPE_SFIXED64 ||
          field->type() == Field::TYPE_DOUBLE) {
        count = static_cast<size_t>(end - p) / 8;
      } else if (field->type() == Field::TYPE_FIXED32 || field->type() == Field::TYPE_SFIXED32 ||
                 field->type() == Field::TYPE_FLOAT) {
        count = static_cast<size_t>(end - p) / 4;
      } else {
        count = static_cast<size_t>(std::count_if(p, end, [](char c) { return static_cast<uint8_t>(c) < 0x80; }));
      }
      bytes += count * scalarBytes(*field) * kGrowth;
      return true;
    }
    const size_t length = static_cast<size_t>(end - p);
    bytes += stringBytes(length) + (field ? element : kUnknownFieldBytes * kGrowth);
    return true;
  }

  std::unordered_map<const protobuf::Descriptor*, size_t> objects_;
};

}  // namespace

std::optional<std::vector<std::string>> TooDeepAt(const Message& message, int enclosing) {
  DepthWalk walk;
  if (!walk.tooDeep(message.SerializeAsString(), *message.GetDescriptor(), enclosing + 1, enclosing + 1)) {
    return std::nullopt;
  }
  return std::move(walk.path);
}

void QuietProtobufLog() {
  protobuf::SetLogHandler([](protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    if (level == protobuf::LOGLEVEL_FATAL)
      std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", file, line, message.c_str());
    log::Debug("protobuf: " + message, "file", file, "line", line);
  });
}

std::string ToBinary(const Message& message) {
  std::string bytes;
  AppendBinary(message, bytes);
  return bytes;
}

void AppendBinary(const Message& message, std::string& bytes) {
  const size_t start = bytes.size();
  appendEncoded(message, bytes);
  if (validStrings(std::string_view(bytes).substr(start), message.GetDescriptor())) return;
  bytes.resize(start);
  appendEncoded(*repairedCopy(message), bytes);
}

size_t DecodedBytes(std::string_view bytes, const Message& like) {
  DecodedSize size;
  size.bytes = size.objectBytes(like.GetDescriptor());
  const char* p = bytes.data();
  size.walk(p, bytes.data() + bytes.size(), like.GetDescriptor(), 0);
  return size.bytes;
}

std::string ToJson(const Message& message) {
  const auto& paths = stringPaths(message.GetDescriptor());
  std::unique_ptr<Message> copy;
  if (!(paths && paths->empty()) && !validStrings(message.SerializeAsString(), message.GetDescriptor())) {
    copy = repairedCopy(message);
  }
  const Message& valid = copy ? *copy : message;
  std::string text;
  const auto status = protobuf::util::MessageToJsonString(valid, &text);
  if (!status.ok()) throw Error("marshal {}: {}", valid.GetTypeName(), status.message().as_string());
  return text;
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
