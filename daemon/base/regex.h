// Regular expressions in RE2's syntax, matched in linear time. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvane {

// Compiling takes time, and nothing may run before main: keep a fixed one in a static variable inside a function.
class Regex {
 public:
  enum class Case { kSensitive, kInsensitive };

  // The whole match, then each group, as views into the text. A group that took no part has null data.
  using Match = std::vector<std::string_view>;

  // Throws "error parsing regexp: ...".
  explicit Regex(std::string_view pattern, Case letter_case = Case::kSensitive);

  // All of these search anywhere in the text, unless the pattern is anchored.
  bool Matches(std::string_view text) const;
  std::optional<Match> Find(std::string_view text, size_t from = 0) const;
  std::vector<Match> FindAll(std::string_view text) const;

  std::string ReplaceAll(std::string_view text, const std::function<std::string(const Match&)>& replacement) const;
  std::string ReplaceAll(std::string_view text, std::string_view literal) const;

 private:
  std::shared_ptr<const re2::RE2> compiled_;
};

}  // namespace orvane
