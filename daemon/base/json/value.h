// A JSON value of any shape, for what no record describes. Objects keep their order, numbers their digits.
//   json::Value call = json::Object{{"id", 7}, {"params", json::Array{"a", true}}};
//   call["params"][0].AsString()   // "a"; asking for what is not there gives null, "" or 0
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace orvane::json {

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::same_as<bool> auto value) : data_(value) {}
  template <std::integral Int>
  requires(!std::same_as<Int, bool>) Value(Int value) : data_(Number{std::to_string(value)}) {}
  Value(double value) : data_(Number{FormatDouble(value)}) {}
  Value(std::string value) : data_(std::move(value)) {}
  Value(std::string_view value) : data_(std::string(value)) {}
  Value(const char* value) : data_(std::string(value)) {}
  Value(Array value) : data_(std::move(value)) {}
  Value(Object value) : data_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // A value of another kind gives false, 0 or empty.
  bool AsBool() const;
  int64_t AsInt() const;  // a fraction is cut off
  double AsDouble() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  const Object& AsObject() const;

  // The last member with exactly that key.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // That member, else one whose key differs only in case, else null.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](size_t index) const;

  // These first turn a value of another kind into an empty object or array.
  Object& MutableObject();
  Array& MutableArray();
  Value& Set(std::string_view key, Value value);  // returns the member
  void Erase(std::string_view key);

  // At every level, keeping only the last of repeated keys.
  void SortKeys();

  // Numbers compare by value, objects without regard to order.
  bool operator==(const Value& other) const;

  void ReadJson(Reader& in);
  void WriteJson(Writer& out) const;
  bool empty() const { return is_null(); }

 private:
  struct Number {
    std::string digits;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

}  // namespace orvane::json
