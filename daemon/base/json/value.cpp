/*
 * Holds a JSON tree in a variant whose alternatives stand in the order of Kind. An accessor asked
 * for another kind returns a shared empty value, so lookups chain through members that are not
 * there. Changes go through MutableObject and MutableArray, which first discard a value of another
 * kind. ReadJson and WriteJson recurse through the tree and pass numbers on as text.
 */
#include "base/json/value.h"

#include <map>

#include "base/text.h"

namespace orvane::json {
namespace {

template <class T>
const T& orEmpty(const T* value) {
  // One constant for each T, tied to no Value, so the returned reference outlives the call and can
  // be looked into further.
  static const T kEmpty{};
  return value ? *value : kEmpty;
}

bool holdsAllOf(const Value& object, const Value& other) {
  return std::ranges::all_of(other.AsObject(), [&](const auto& member) {
    const Value* found = object.Find(member.first);
    return found && *found == *other.Find(member.first);
  });
}

}  // namespace

bool Value::AsBool() const { return orEmpty(std::get_if<bool>(&data_)); }

int64_t Value::AsInt() const {
  // Casting a double outside the range of int64_t is undefined, so this limit lies just below
  // 2^63. Digits that are not a whole number come this way: 1.50 is read as 1.5 and cut to 1.
  constexpr double kLargest = 9.223372036854774e18;
  if (const auto whole = ParseInt(orEmpty(std::get_if<Number>(&data_)).digits)) return *whole;
  return static_cast<int64_t>(std::clamp(AsDouble(), -kLargest, kLargest));
}

double Value::AsDouble() const { return ParseDouble(orEmpty(std::get_if<Number>(&data_)).digits).value_or(0); }

const std::string& Value::AsString() const { return orEmpty(std::get_if<std::string>(&data_)); }

const Array& Value::AsArray() const { return orEmpty(std::get_if<Array>(&data_)); }

const Object& Value::AsObject() const { return orEmpty(std::get_if<Object>(&data_)); }

const Value* Value::Find(std::string_view key) const {
  // From the back, so the last of repeated keys wins: {"a":1,"a":2} gives 2.
  for (auto member = AsObject().rbegin(); member != AsObject().rend(); ++member) {
    if (member->first == key) return &member->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

const Value& Value::operator[](std::string_view key) const {
  if (const Value* exact = Find(key)) return *exact;
  for (const auto& [name, value] : AsObject()) {
    if (EqualFold(name, key)) return value;
  }
  return orEmpty<Value>(nullptr);
}

const Value& Value::operator[](size_t index) const {
  return orEmpty(index < AsArray().size() ? &AsArray()[index] : nullptr);
}

Object& Value::MutableObject() { return is_object() ? std::get<Object>(data_) : data_.emplace<Object>(); }

Array& Value::MutableArray() { return is_array() ? std::get<Array>(data_) : data_.emplace<Array>(); }

Value& Value::Set(std::string_view key, Value value) {
  // A replaced member keeps its position, and earlier ones with the same key stay as they are.
  if (Value* member = Find(key)) return *member = std::move(value);
  return MutableObject().emplace_back(key, std::move(value)).second;
}

void Value::Erase(std::string_view key) {
  std::erase_if(MutableObject(), [&](const auto& member) { return member.first == key; });
}

void Value::SortKeys() {
  if (is_array()) std::ranges::for_each(MutableArray(), &Value::SortKeys);
  if (!is_object()) return;
  std::map<std::string, Value> sorted;
  // A later value overwrites an earlier one under the same key, as Find would choose.
  for (auto& [key, value] : MutableObject()) (sorted[key] = std::move(value)).SortKeys();
  MutableObject().assign(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  // Neither test is enough alone: 1.2 and 1.5 share the integer 1, while 9007199254740992 and
  // 9007199254740993 share one double.
  if (is_number()) return AsInt() == other.AsInt() && AsDouble() == other.AsDouble();
  if (is_object()) {
    // The second pass needs only the keys, as the first compared the values. Sizes would not do,
    // since keys may repeat.
    return holdsAllOf(*this, other) &&
           std::ranges::all_of(AsObject(), [&](const auto& member) { return other.Find(member.first); });
  }
  // Accessors of the other kinds give equal empties on both sides, so only the shared kind
  // decides.
  return AsBool() == other.AsBool() && AsString() == other.AsString() && AsArray() == other.AsArray();
}

void Value::ReadJson(Reader& in) {
  switch (in.Peek()) {
    case Kind::kNull:
      in.Skip();
      data_ = {};
      return;
    case Kind::kBool:
      data_ = in.ReadBool();
      return;
    case Kind::kNumber:
      data_ = Number{std::string(in.ReadNumber())};
      return;
    case Kind::kString:
      return in.ReadString(data_.emplace<std::string>());
    case Kind::kArray:
      data_ = Array();
      return in.ReadArray([&] { MutableArray().emplace_back().ReadJson(in); });
    case Kind::kObject:
      data_ = Object();
      // Repeated keys are all kept, in order. The key is copied into its member before the value
      // is read.
      return in.ReadObject(
          [&](std::string_view key) { MutableObject().emplace_back(key, Value()).second.ReadJson(in); });
  }
}

void Value::WriteJson(Writer& out) const {
  switch (kind()) {
    case Kind::kNull:
      return out.Literal("null");
    case Kind::kBool:
      return out.Literal(AsBool() ? "true" : "false");
    case Kind::kNumber:
      return out.Literal(std::get<Number>(data_).digits);
    case Kind::kString:
      return out.String(AsString());
    case Kind::kArray:
      out.Open('[');
      for (const Value& element : AsArray()) element.WriteJson(out);
      return out.Close(']');
    case Kind::kObject:
      out.Open('{');
      for (const auto& [key, value] : AsObject()) {
        out.Key(key);
        value.WriteJson(out);
      }
      return out.Close('}');
  }
}

}  // namespace orvane::json
