// Trimming, splitting, quoting and reading numbers. A returned view points into the argument.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace orvane {

using Strings = std::vector<std::string>;

// Without Unicode white space.
std::string_view Trim(std::string_view text);
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);

// Without any of the ASCII `characters`.
std::string_view Trim(std::string_view text, std::string_view characters);
std::string_view TrimLeft(std::string_view text, std::string_view characters);
std::string_view TrimRight(std::string_view text, std::string_view characters);

std::string_view TrimPrefix(std::string_view text, std::string_view prefix);
std::string_view TrimSuffix(std::string_view text, std::string_view suffix);

inline std::string Trimmed(std::string_view text) { return std::string(Trim(text)); }
inline bool IsBlank(std::string_view text) { return TrimLeft(text).empty(); }
inline bool Contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

inline bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::ranges::find(choices, text) != choices.end();
}

// The text around the first `separator`; without one, `before` is all of it.
struct Halves {
  std::string_view before, after;
  bool found;
};
Halves Cut(std::string_view text, std::string_view separator);

// Every piece between separators, empty ones too: "" gives one piece.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

// The runs of anything but white space.
std::vector<std::string_view> Words(std::string_view text);

std::string Join(const auto& pieces, std::string_view separator) {
  return fmt::format("{}", fmt::join(pieces, separator));
}

// The words, with one blank between them.
inline std::string CollapseSpaces(std::string_view text) { return Join(Words(text), " "); }

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// In double quotes, with backslash escapes for quotes, backslashes, unprintable characters and invalid bytes.
std::string Quote(std::string_view text);

// In single quotes, as one word for a POSIX shell.
std::string ShellQuote(std::string_view text);

// The whole text as a number, with an optional sign; nothing when it is anything else or does not fit.
template <class Int = int64_t>
std::optional<Int> ParseInt(std::string_view text, int base = 10) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  Int value;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
std::optional<double> ParseDouble(std::string_view text);

// "0", "no", "off" or "false" in any case: what turns off a switch that is on by default.
bool IsOffWord(std::string_view text);

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiDigit(c) || IsAsciiLetter(c); }

// Equal but for the case of ASCII letters, as protocols compare their names: every other byte must match exactly.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !(IsAsciiLetter(a[i]) && (a[i] ^ 0x20) == b[i])) return false;
  }
  return true;
}

// Safe as one element of a path: 1 to 128 letters, digits, ".", "_" and "-", not starting with ".".
bool IsIdentifier(std::string_view text);

}  // namespace orvane
