// UTF-8 and the classes of code points ("runes"). Every function takes any bytes, valid or not.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// An invalid byte decodes as kReplacementRune with size 1.
struct Rune {
  char32_t value;
  size_t size;
  bool valid() const { return value != kReplacementRune || size == 3; }
};

// The first and the last rune of a text that is not empty.
Rune DecodeRune(std::string_view text);
Rune DecodeLastRune(std::string_view text);

void AppendRune(std::string& text, char32_t rune);
std::u32string ToRunes(std::string_view text);
std::string FromRunes(std::u32string_view runes);
size_t RuneCount(std::string_view text);

bool ValidUtf8(std::string_view text);

// Replaces each run of invalid bytes. Outside bytes pass through here before they enter a protobuf `string`.
std::string RepairUtf8(std::string_view text, std::string_view replacement = "\uFFFD");

// The longest start or end within the limit that splits no character.
std::string_view FirstRunes(std::string_view text, size_t max_runes);
std::string_view FirstBytes(std::string_view text, size_t max_bytes);
std::string_view LastBytes(std::string_view text, size_t max_bytes);

// The same start, followed by "…" when something was cut off.
std::string EllipsizeRunes(std::string_view text, size_t max_runes);
std::string EllipsizeBytes(std::string_view text, size_t max_bytes);

bool IsSpace(char32_t rune);
bool IsLetter(char32_t rune);
bool IsDigit(char32_t rune);
bool IsControl(char32_t rune);
bool IsPrint(char32_t rune);  // letters, marks, numbers, punctuation, symbols and the ASCII blank

// Rune by rune; invalid bytes are kept.
char32_t ToLower(char32_t rune);
char32_t ToUpper(char32_t rune);
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace orvane
