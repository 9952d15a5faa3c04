// The header fields of an HTTP message, in order. Names compare in any case. A plain value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::http {

// Whether `text` can be a method or a field's name.
bool IsToken(std::string_view text);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  bool Has(std::string_view name) const;
  // The first value, or "".
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Whether one of the field's comma-separated lists holds `token`, in any case.
  bool HasToken(std::string_view name, std::string_view token) const;
  // What Content-Length announces; nothing when it is absent or no number.
  std::optional<uint64_t> ContentLength() const;

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // Removes what concerns one connection only and must not be forwarded, with whatever Connection names.
  void RemoveHopByHop();

  // Throws for a name or a value that would break out of its line.
  void Validate() const;
  static void ValidateField(std::string_view name, std::string_view value);

  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::string> tokens(std::string_view name) const;

  std::vector<Field> fields_;
};

}  // namespace orvane::http
