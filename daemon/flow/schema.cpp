/*
 * Finds JSON in free-form text and checks JSON text against a schema. SchemaOf and valueOf call
 * each other to turn a nested protobuf schema into one json::Value, which checkValue then walks in
 * step with the decoded answer. CheckSchema does not search the text, so any prose around the JSON
 * must be cut off with ExtractJSON first. The first mismatch throws, led by the path of the value,
 * such as $.items[2].name.
 */
#include "flow/schema.h"

#include <cmath>

#include "base/json.h"
#include "flow/graph.h"

namespace orvane::flow {
namespace {

json::Value valueOf(const google::protobuf::Value& value) {
  if (value.has_bool_value()) return value.bool_value();
  if (value.has_number_value()) return value.number_value();
  if (value.has_string_value()) return value.string_value();
  if (value.has_struct_value()) return SchemaOf(value.struct_value());
  // A protobuf null and a value with no kind set both end here.
  if (!value.has_list_value()) return nullptr;
  json::Array items;
  for (const google::protobuf::Value& item : value.list_value().values()) items.push_back(valueOf(item));
  return items;
}

// The form in which "enum" and "required" compare values, so that the number 1 equals the string "1".
std::string plainText(const json::Value& value) {
  if (value.is_null()) return "<nil>";
  if (!value.is_number()) return value.is_string() ? value.AsString() : json::Encode(value, json::kPlain);
  const double number = value.AsDouble(), size = std::abs(number);
  // Zero and sizes from 1e-4 to below 1e6 go to FormatDouble, others are written with an exponent:
  // 1000000 gives 1e+06. The shortest such form of a double has at most 24 characters, so the
  // buffer cannot run out.
  if (size == 0 || (size >= 1e-4 && size < 1e6)) return json::FormatDouble(number);
  char digits[32];
  return {digits, std::to_chars(digits, std::end(digits), number, std::chars_format::scientific).ptr};
}

// Unlike Value's operator[], only in exactly that spelling.
const json::Value& keyword(const json::Value& schema, std::string_view name) {
  // Static, since the caller gets a reference that must outlive this call.
  static const json::Value kAbsent;
  const json::Value* value = schema.Find(name);
  return value ? *value : kAbsent;
}

bool isInteger(const json::Value& value) {
  const double number = value.AsDouble();
  // 3.0 passes and 3.5 does not. The upper bound is exclusive because 2^63 itself does not fit in
  // an int64_t.
  return value.is_number() && number == std::trunc(number) && number >= -0x1p63 && number < 0x1p63;
}

void checkEnum(const json::Array& members, const json::Value& value, const std::string& at) {
  Strings allowed;
  std::ranges::transform(members, std::back_inserter(allowed), plainText);
  if (std::ranges::count(allowed, plainText(value)) == 0) {
    throw Error("{}: {} is not one of [{}]", at, plainText(value), Join(allowed, " "));
  }
}

void checkValue(const json::Value& schema, const json::Value& value, const std::string& at) {
  if (const json::Value& members = keyword(schema, "enum"); members.is_array()) checkEnum(members.AsArray(), value, at);
  const std::string& type = keyword(schema, "type").AsString();
  // Throws on a mismatch, so the loops below run only on a value of the right type. A type that
  // matches none of these names checks nothing.
  const auto want = [&](bool holds, std::string_view article) {
    if (!holds) throw Error("{}: want {} {}", at, article, type);
  };
  if (type == "string") want(value.is_string(), "a");
  if (type == "number") want(value.is_number(), "a");
  if (type == "integer") want(isInteger(value), "an");
  if (type == "boolean") want(value.is_bool(), "a");
  if (type == "array") {
    want(value.is_array(), "an");
    for (size_t i = 0; i < value.AsArray().size(); ++i) {
      checkValue(keyword(schema, "items"), value[i], fmt::format("{}[{}]", at, i));
    }
  }
  if (type == "object") {
    want(value.is_object(), "an");
    for (const json::Value& name : keyword(schema, "required").AsArray()) {
      if (!value.Find(plainText(name))) throw Error("{}: missing required {}", at, Quote(plainText(name)));
    }
    // Only "required" demands a member: a property that the value lacks is passed over, and a
    // member that the schema does not list is accepted.
    for (const auto& [name, property] : keyword(schema, "properties").AsObject()) {
      if (const json::Value* member = value.Find(name)) checkValue(property, *member, at + "." + name);
    }
  }
}

}  // namespace

std::string ExtractJSON(std::string_view text) {
  constexpr std::string_view kFence = "```json";
  text = Trim(text);
  if (json::Valid(text)) return std::string(text);
  if (const size_t fence = text.rfind(kFence); fence != text.npos) {
    // An unclosed or invalid block falls through to the braces, as does one whose JSON has ```
    // inside a string, which cuts it short.
    const Halves block = Cut(text.substr(fence + kFence.size()), "```");
    if (block.found && json::Valid(Trim(block.before))) return Trimmed(block.before);
  }
  const size_t open = text.find('{'), close = text.rfind('}');
  // With no "{", open is npos, the largest size_t, and fails the comparison; a missing "}" needs
  // its own test. In `Result: {"a":1}.` open is 8 and close 14, so 7 characters are taken.
  if (close != text.npos && open < close) {
    if (const auto braces = text.substr(open, close - open + 1); json::Valid(braces)) return std::string(braces);
  }
  return std::string(text);
}

json::Value SchemaOf(const google::protobuf::Struct& schema) {
  json::Object object;
  // Protobuf maps iterate in no fixed order; sorting gives equal schemas the same key order.
  for (const auto& [key, value] : Sorted(schema.fields())) object.emplace_back(key, valueOf(value));
  return object;
}

void CheckSchema(const json::Value& schema, std::string_view text) {
  json::Value value = Wrapping("not JSON", [&] { return json::Decode(Trim(text)); });
  value.SortKeys();
  checkValue(schema, value, "$");
}

}  // namespace orvane::flow
