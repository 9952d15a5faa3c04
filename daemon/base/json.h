// JSON to and from records. A record lists its fields once, and that list both reads and writes it:
//
//   struct Meta {
//     std::string id;
//     std::vector<int> ports;
//     void Fields(json::Fields& field) {
//       field("id", id);
//       field("ports", ports, json::kOmitEmpty);
//     }
//   };
//
// A field is a bool, a number, an enum (as its number), a string, a Path, a Time (RFC 3339), an optional, a vector, a
// map with string keys, a record, a Value, a Raw, or a type with ReadJson and WriteJson of its own.
//
// Reading builds no tree. Keys match in any case, unknown keys are skipped, and null leaves a field as it was (but
// empties an optional). Writing follows the order of the list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/value.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"

namespace orvane::json {

// The bytes of one value, just as they stood. Empty when it was absent, and then written as null.
struct Raw {
  std::string text;

  bool empty() const { return text.empty(); }
  bool is_null() const { return text.empty() || text == "null"; }
  bool operator==(const Raw&) const = default;
  void ReadJson(Reader& in) { text = in.Skip(); }
  void WriteJson(Writer& out) const { empty() ? out.Literal("null") : out.Embed(text); }
};

// A Raw that copies nothing: it points into the text being read.
struct RawView {
  std::string_view text;

  bool empty() const { return text.empty(); }
  void ReadJson(Reader& in) { text = in.Skip(); }
  void WriteJson(Writer& out) const { empty() ? out.Literal("null") : out.Embed(text); }
};

// How a field is written when it is false, 0, empty or without a value.
enum WhenEmpty { kKeepEmpty, kOmitEmpty, kNullIfEmpty };

template <class T>
void Read(Reader& in, T& value);
template <class T>
void Write(Writer& out, const T& value);

// What a record's field list is shown to: once when writing, once for each key when reading.
class Fields {
 public:
  explicit Fields(Writer& out) : out_(&out) {}
  Fields(Reader& in, std::string_view key) : in_(&in), key_(key) {}

  template <class T>
  void operator()(std::string_view name, T& value, WhenEmpty when_empty = kKeepEmpty) {
    if (out_) {
      const bool special = when_empty != kKeepEmpty && isEmpty(value);
      if (special && when_empty == kOmitEmpty) return;
      out_->Key(name);
      special ? out_->Literal("null") : Write(*out_, value);
    } else if (name.size() == key_.size() && claim(name)) {
      Read(*in_, value);
    }
  }

  bool matched() const { return matched_; }

 private:
  bool claim(std::string_view name);

  template <class T>
  static bool isEmpty(const T& value) {
    if constexpr (requires { value.empty(); }) {
      return value.empty();
    } else if constexpr (requires { value.has_value(); }) {
      return !value.has_value();
    } else if constexpr (std::is_scalar_v<T> || std::is_same_v<T, Time>) {
      return value == T{};
    } else {
      return false;
    }
  }

  Writer* out_ = nullptr;
  Reader* in_ = nullptr;
  std::string_view key_;
  bool matched_ = false;
};

struct Style {
  bool escape_html = true;  // "<", ">" and "&" as \u escapes
  std::string_view indent;
};
inline constexpr Style kPlain{.escape_html = false};
inline constexpr Style kIndented{.indent = "  "};

// Without a final line feed.
template <class T>
std::string Encode(const T& value, const Style& style = {}) {
  Writer out(style.escape_html);
  Write(out, value);
  return style.indent.empty() ? out.Take() : Indent(out.Take(), style.indent);
}

enum class UnknownKeys { kSkip, kRefuse };

namespace internal {

template <class T>
concept Record = requires(T& value, Fields& fields) {
  value.Fields(fields);
};
template <class T>
concept Map = requires {
  typename T::mapped_type;
};

}  // namespace internal

// Fills in what fits and returns what went wrong, if anything: ErrSyntax (reading stopped there) or ErrMismatch (a
// value of the wrong type was passed over, and all the rest was read). A whole text that is null, where a record or a
// map is wanted, is of the wrong type: a file that holds only that would otherwise read as one that lists nothing.
template <class T>
[[nodiscard]] std::optional<Error> DecodeInto(std::string_view text, T& value,
                                              UnknownKeys unknown = UnknownKeys::kSkip) {
  Reader in(text, unknown == UnknownKeys::kRefuse);
  const auto syntax = Try([&] {
    if constexpr (internal::Record<T> || internal::Map<T>) {
      if (in.Peek() == Kind::kNull) in.NoteMismatch("null", "object");
    }
    Read(in, value);
    in.ExpectEnd();
  });
  return syntax ? syntax : in.mismatch();
}

// Throws on bad syntax and on a value of the wrong type.
template <class T = Value>
T Decode(std::string_view text, UnknownKeys unknown = UnknownKeys::kSkip) {
  T value{};
  if (auto error = DecodeInto(text, value, unknown)) throw *error;
  return value;
}

// Nothing where Decode throws.
template <class T = Value>
std::optional<T> TryDecode(std::string_view text) {
  T value{};
  if (text.empty() || DecodeInto(text, value)) return std::nullopt;
  return value;
}

// Whatever fits: a value of the wrong type leaves its field empty, bad syntax leaves all of them empty.
template <class T = Value>
T DecodeLoosely(std::string_view text) {
  T value{};
  if (text.empty()) return value;
  if (const auto error = DecodeInto(text, value); error && error->Is(ErrSyntax)) return T{};
  return value;
}

inline bool Valid(std::string_view text) { return TryDecode<RawView>(text).has_value(); }

namespace internal {

template <class T, template <class...> class Template>
inline constexpr bool kIsA = false;
template <template <class...> class Template, class... Args>
inline constexpr bool kIsA<Template<Args...>, Template> = true;

void ReadTime(Reader& in, Time& value);
void WriteTime(Writer& out, Time value);

template <class T>
void ReadNumber(Reader& in, T& value) {
  constexpr std::string_view kWanted = std::is_integral_v<T> ? "integer" : "number";
  if (!in.Expect(Kind::kNumber, kWanted)) return;
  const std::string_view digits = in.ReadNumber();
  std::optional<T> number;
  if constexpr (std::is_integral_v<T>) {
    number = ParseInt<T>(digits);
  } else {
    number = ParseDouble(digits);
  }
  if (!number) in.NoteMismatch("number " + std::string(digits), kWanted);
  value = number.value_or(value);
}

template <class T>
void ReadContainer(Reader& in, T& value) {
  if constexpr (kIsA<T, std::optional>) {
    if (in.Peek() != Kind::kNull) return Read(in, value.emplace());
    in.Skip();
    value.reset();
  } else if constexpr (kIsA<T, std::vector>) {
    if (!in.Expect(Kind::kArray, "array")) return;
    value.clear();
    in.ReadArray([&] { Read(in, value.emplace_back()); });
  } else if (!in.Expect(Kind::kObject, "object")) {
    return;
  } else if constexpr (kIsA<T, std::map>) {
    in.ReadObject([&](std::string_view key) { Read(in, value[std::string(key)]); });
  } else {
    in.ReadObject([&](std::string_view key) {
      Fields fields(in, key);
      value.Fields(fields);
      if (!fields.matched()) in.SkipUnknown(key);
    });
  }
}

template <class T>
void WriteContainer(Writer& out, const T& value) {
  if constexpr (kIsA<T, std::optional>) {
    value ? Write(out, *value) : out.Literal("null");
  } else if constexpr (kIsA<T, std::vector> && !std::is_same_v<T, Object>) {
    out.Open('[');
    for (const auto& element : value) Write(out, element);
    out.Close(']');
  } else {
    out.Open('{');
    if constexpr (kIsA<T, std::map> || std::is_same_v<T, Object>) {
      for (const auto& [key, member] : value) {
        out.Key(key);
        Write(out, member);
      }
    } else {
      Fields fields(out);
      const_cast<T&>(value).Fields(fields);  // writing only looks at the fields
    }
    out.Close('}');
  }
}

}  // namespace internal

template <class T>
void Read(Reader& in, T& value) {
  if constexpr (requires { value.ReadJson(in); }) {
    value.ReadJson(in);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.Expect(Kind::kBool, "bool")) value = in.ReadBool();
  } else if constexpr (std::is_arithmetic_v<T>) {
    internal::ReadNumber(in, value);
  } else if constexpr (std::is_enum_v<T>) {
    auto number = static_cast<std::underlying_type_t<T>>(value);
    internal::ReadNumber(in, number);
    value = static_cast<T>(number);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (in.Expect(Kind::kString, "string")) in.ReadString(value);
  } else if constexpr (std::is_same_v<T, Path>) {
    std::string text = value;
    Read(in, text);
    value = text;
  } else if constexpr (std::is_same_v<T, Time>) {
    internal::ReadTime(in, value);
  } else {
    internal::ReadContainer(in, value);
  }
}

template <class T>
void Write(Writer& out, const T& value) {
  if constexpr (requires { value.WriteJson(out); }) {
    value.WriteJson(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.Literal(value ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    out.Double(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.Literal(std::to_string(value));
  } else if constexpr (std::is_enum_v<T>) {
    out.Literal(std::to_string(static_cast<int64_t>(value)));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.String(value);
  } else if constexpr (std::is_same_v<T, Path>) {
    out.String(value.native());
  } else if constexpr (std::is_same_v<T, Time>) {
    internal::WriteTime(out, value);
  } else {
    internal::WriteContainer(out, value);
  }
}

}  // namespace orvane::json
