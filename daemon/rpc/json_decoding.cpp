#include "rpc/json_decoding.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <unordered_set>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/unicode.h"

namespace orvane::rpc {
namespace {

namespace protobuf = google::protobuf;
using Field = protobuf::FieldDescriptor;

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

// What the converter makes of valid JSON.
std::string jsonToBinary(std::string_view text, const Message& like, const std::function<void(size_t)>& growing) {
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

// A large string in the text, the value of a bytes field at `path`.
struct Found {
  std::vector<std::pair<const Field*, int>> path;
  size_t begin, end;  // its characters, between the quotes
};

// Finds in valid JSON the large strings that are values of bytes fields, reached from the top through plain message
// fields. Where the converter could read a value otherwise than by its place (a map, a well-known type's own form, a
// field named twice, an array with elements of another kind, which it may skip), nothing below is taken.
class Finder {
 public:
  explicit Finder(std::string_view text) : text_(text) {}

  // Nothing where the text is not as the converter would read it: the converter then says why.
  std::vector<Found> Find(const protobuf::Descriptor* type) {
    space();
    if (peek() != '{' || Try([&] { object(type); })) return {};
    return std::move(found_);
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void expect(char c) {
    space();
    if (peek() != c) throw Error("unexpected JSON at {}", pos_);
    ++pos_;
  }

  void space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // At a quote; the characters between the quotes, and whether any is escaped.
  std::tuple<size_t, size_t, bool> string() {
    expect('"');
    const size_t begin = pos_;
    bool escaped = false;
    while (true) {
      const size_t at = text_.find_first_of("\"\\", pos_);
      if (at == std::string_view::npos) throw Error("JSON ends inside a string");
      if (text_[at] == '"') {
        pos_ = at + 1;
        return {begin, at, escaped};
      }
      escaped = true;
      pos_ = at + 2;
    }
  }

  static bool plain(const protobuf::Descriptor* type) { return type->file()->package() != "google.protobuf"; }

  // The value of `field`, or of its element `index`; a null field is walked past.
  void value(const Field* field, int index) {
    space();
    const bool single = field && (index >= 0 || !field->is_repeated());
    switch (peek()) {
      case '{': {
        const bool into =
            single && field->cpp_type() == Field::CPPTYPE_MESSAGE && !field->is_map() && plain(field->message_type());
        if (into) path_.emplace_back(field, index);
        object(into ? field->message_type() : nullptr);
        if (into) path_.pop_back();
        return;
      }
      case '[':
        return array(field && field->is_repeated() && index < 0 && !field->is_map() ? field : nullptr);
      case '"': {
        const auto [begin, end, escaped] = string();
        // Text is taken with its escapes, which are decoded apart; base64 has none but by choice.
        const bool liftable =
            single && (field->type() == Field::TYPE_STRING || (field->type() == Field::TYPE_BYTES && !escaped));
        if (liftable && end - begin >= kLiftedValueBytes) {
          found_.push_back({path_, begin, end});
          found_.back().path.emplace_back(field, index);
        }
        return;
      }
      case '\0':
        throw Error("JSON ends early");
      default:
        while (pos_ < text_.size() && std::string_view(" \t\r\n,]}").find(text_[pos_]) == std::string_view::npos)
          ++pos_;
    }
  }

  void object(const protobuf::Descriptor* type) {
    const size_t first = found_.size();
    std::unordered_set<const Field*> named;
    for (expect('{');;) {
      space();
      if (peek() == '}') break;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      const auto [begin, end, escaped] = string();
      expect(':');
      const Field* field = nullptr;
      // A key with an escape may spell a field that another key names plainly: the converter keeps the last of the
      // two, wherever it stands, so nothing of this object is taken.
      if (escaped) type = nullptr;
      if (type) {
        const std::string key(text_.substr(begin, end - begin));
        field = type->FindFieldByName(key);
        for (int i = 0; !field && i < type->field_count(); ++i) {
          if (type->field(i)->json_name() == key) field = type->field(i);
        }
      }
      if (field && !named.insert(field).second) type = nullptr;
      value(type ? field : nullptr, -1);
    }
    ++pos_;
    if (!type) found_.erase(found_.begin() + static_cast<ptrdiff_t>(first), found_.end());
  }

  void array(const Field* field) {
    const size_t first = found_.size();
    const char kind = !field ? 0 : field->cpp_type() == Field::CPPTYPE_MESSAGE ? '{' : '"';
    bool alike = true;
    int index = 0;
    for (expect('[');;) {
      space();
      if (peek() == ']') break;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      alike = alike && peek() == kind;
      value(field, index++);
    }
    ++pos_;
    if (!alike) found_.erase(found_.begin() + static_cast<ptrdiff_t>(first), found_.end());
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<std::pair<const Field*, int>> path_;
  std::vector<Found> found_;
};

// Base64 as the converter reads it: in one alphabet, padded to a whole group or not at all, and with no bit set
// beyond the last byte, since it refuses a value that does not encode again into what it was.
std::optional<std::string> decodeBase64(std::string_view text) {
  const bool url = text.find_first_of("-_") != std::string_view::npos;
  if (url && text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  const size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  if (padding > 2 || (padding > 0 && text.size() % 4 != 0)) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - padding);
  std::optional<std::string> bytes = DecodeBase64(body);
  if (!bytes || body.size() % 4 == 0) return bytes;
  const std::string_view last_group = body.substr(body.size() - body.size() % 4);
  const std::string_view last_bytes = std::string_view(*bytes).substr(bytes->size() - (body.size() % 4 - 1));
  std::string again = url ? Base64Url(last_bytes) : Base64(last_bytes);
  again.erase(std::min(again.size(), again.find_last_not_of('=') + 1));
  if (again != last_group) return std::nullopt;
  return bytes;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters of a valid JSON string, their escapes decoded, as the converter decodes them. Nothing for an escaped
// surrogate that is not half of a pair, which the converter may refuse or pass on as it stands: it says which. Nothing
// for text that is not UTF-8, which the converter refuses.
std::optional<std::string> decodeString(std::string_view text) {
  if (!ValidUtf8(text)) return std::nullopt;
  const auto hex = [&](size_t at) {
    uint32_t rune = 0;
    for (size_t i = at; i < at + 4; ++i) rune = rune << 4 | static_cast<uint32_t>(hexDigit(text[i]));
    return rune;
  };
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t escape = text.find('\\', at);
    decoded.append(text.substr(at, escape - at));
    if (escape == std::string_view::npos) break;
    const char code = text[escape + 1];
    at = escape + 2;
    if (code != 'u') {
      constexpr std::string_view kCodes = "\"\\/bfnrt", kMeanings = "\"\\/\b\f\n\r\t";
      decoded += kMeanings[kCodes.find(code)];
      continue;
    }
    uint32_t rune = hex(at);
    at += 4;
    if (rune >= 0xDC00 && rune <= 0xDFFF) return std::nullopt;
    if (rune >= 0xD800 && rune <= 0xDBFF) {
      if (text.substr(at, 2) != "\\u" || at + 6 > text.size()) return std::nullopt;
      const uint32_t low = hex(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      at += 6;
      rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
      decoded += static_cast<char>(0xF0 | rune >> 18);
      decoded += static_cast<char>(0x80 | (rune >> 12 & 0x3F));
      decoded += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
      decoded += static_cast<char>(0x80 | (rune & 0x3F));
    } else if (rune < 0x80) {
      decoded += static_cast<char>(rune);
    } else if (rune < 0x800) {
      decoded += static_cast<char>(0xC0 | rune >> 6);
      decoded += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
      decoded += static_cast<char>(0xE0 | rune >> 12);
      decoded += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
      decoded += static_cast<char>(0x80 | (rune & 0x3F));
    }
  }
  return decoded;
}

}  // namespace

JsonDecoding::JsonDecoding(std::string& text, const Message& like, const std::function<void(size_t)>& growing,
                           const std::function<void(size_t)>& planned) {
  if (text.empty()) throw Error("zero-length payload is not a valid JSON object");
  // The converter would also take bare keys and single quotes.
  if (!json::Valid(text)) throw Error("unmarshal into {}: not valid JSON", like.GetTypeName());
  std::vector<Found> found_values = Finder(text).Find(like.GetDescriptor());
  // What the decoded copy of a value reserves.
  const auto held_by = [&](const Found& found) {
    const size_t characters = found.end - found.begin;
    return found.path.back().first->type() == Field::TYPE_STRING ? characters : characters / 4 * 3 + 3;
  };
  if (planned) {
    size_t values = 0, values_text = 0;
    for (const Found& found : found_values) {
      values += held_by(found);
      values_text += found.end - found.begin;
    }
    // The converter's room for the rest, and its output, which is no longer than the rest but for a piece.
    const size_t rest = text.size() - values_text;
    planned(values + kConverterBytesPerTextByte * rest + rest + kMostBinaryPieceBytes);
  }
  size_t lifted_text = 0;
  for (Found& found : found_values) {
    const std::string_view characters = std::string_view(text).substr(found.begin, found.end - found.begin);
    const bool is_text = found.path.back().first->type() == Field::TYPE_STRING;
    const size_t held = held_by(found);
    if (growing) growing(held);
    std::optional<std::string> bytes = is_text ? decodeString(characters) : decodeBase64(characters);
    if (!bytes) {  // for the converter to refuse
      room_bytes_ += held;
      continue;
    }
    // Escapes make text up to six times as long as what it says: its decoded copy, made to the text's length, is cut
    // to its own, so that the message holds, and the limits count, what the value is.
    size_t kept = held;
    if (held - bytes->size() > held / kShrunkFraction) {
      if (growing) growing(bytes->size());
      bytes->shrink_to_fit();
      room_bytes_ += held;
      kept = bytes->size();
    }
    lifted_bytes_ += kept;
    value_bytes_ += bytes->size();
    lifted_text += characters.size();
    values_.push_back({{}, std::move(*bytes)});
    for (const auto& [field, index] : found.path) values_.back().path.push_back({field, index});
    // An empty string, and room.
    text[found.begin] = '"';
    std::fill(text.begin() + static_cast<ptrdiff_t>(found.begin) + 1,
              text.begin() + static_cast<ptrdiff_t>(found.end) + 1, ' ');
  }
  const size_t room = kConverterBytesPerTextByte * (text.size() - lifted_text);
  if (growing) growing(room);
  room_bytes_ += room;
  binary_ = jsonToBinary(text, like, growing);
}

void JsonDecoding::MoveInto(Message& message) {
  for (Value& value : values_) {
    Message* into = &message;
    for (size_t i = 0; i < value.path.size(); ++i) {
      const auto [field, index] = value.path[i];
      const protobuf::Reflection& reflection = *into->GetReflection();
      if (index >= 0 && index >= reflection.FieldSize(*into, field)) {
        throw Error("unmarshal into {}: {} has no element {}", message.GetTypeName(), field->full_name(), index);
      }
      const bool last = i + 1 == value.path.size();
      if (!last) {
        into =
            index < 0 ? reflection.MutableMessage(into, field) : reflection.MutableRepeatedMessage(into, field, index);
      } else if (index < 0) {
        reflection.SetString(into, field, std::move(value.bytes));
      } else {
        reflection.SetRepeatedString(into, field, index, std::move(value.bytes));
      }
    }
  }
  values_.clear();
}

}  // namespace orvane::rpc
