/*
 * Decodes, checks, cuts, repairs and compares UTF-8 that may hold broken bytes. The work rests on
 * DecodeRune, which reports a bad byte as a rune of size 1, so a loop that advances by the rune's
 * size reaches the end of any input. Where broken bytes have to survive, the code asks valid() and
 * copies the byte instead of the decoded value. Nothing here keeps state, and the cutting
 * functions return views into the caller's text.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace orvane {
namespace {

bool isContinuation(char byte) { return (byte & 0xC0) == 0x80; }

// The length of the longest start of `text` that is valid.
size_t validPrefix(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    // Eight bytes without a high bit are all ASCII and are passed in one step; memcpy allows the
    // load at any alignment. Otherwise one rune is decoded, so `at` stays on a rune boundary.
    if (uint64_t word; at + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & 0x8080808080808080) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const Rune rune = DecodeRune(text.substr(at));
    if (!rune.valid()) break;
    at += rune.size;
  }
  return at;
}

std::string mapRunes(std::string_view text, char32_t (*map)(char32_t)) {
  std::string mapped;
  mapped.reserve(text.size());
  for (Rune rune; !text.empty(); text.remove_prefix(rune.size)) {
    rune = DecodeRune(text);
    // AppendRune would turn an invalid byte into the three bytes of U+FFFD, so the byte is copied
    // directly.
    rune.valid() ? AppendRune(mapped, map(rune.value)) : mapped.push_back(text[0]);
  }
  return mapped;
}

std::string ellipsize(std::string_view start, std::string_view whole) {
  // `start` must be a start of `whole`, as only the sizes are compared. The ellipsis comes on top
  // of the limit: its three bytes can take a cut at 1024 bytes to 1027.
  return std::string(start) + (start.size() < whole.size() ? "…" : "");
}

}  // namespace

Rune DecodeRune(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (bytes[0] < 0x80) return {bytes[0], 1};
  int32_t value;
  const auto size = utf8proc_iterate(bytes, text.size(), &value);
  // utf8proc reports an error as a negative size. A U+FFFD that was really written has size 3,
  // which is how valid() tells it from this fallback.
  return size > 0 ? Rune{static_cast<char32_t>(value), static_cast<size_t>(size)} : Rune{kReplacementRune, 1};
}

Rune DecodeLastRune(std::string_view text) {
  // Steps back over at most three continuation bytes to where the last rune should start.
  size_t size = 1;
  while (size < 4 && size < text.size() && isContinuation(text[text.size() - size])) ++size;
  const Rune rune = DecodeRune(text.substr(text.size() - size));
  // The rune must reach exactly to the end. In "a\x80" the decode finds 'a' with size 1 where 2
  // was expected, so the last byte is a stray one.
  return rune.size == size ? rune : Rune{kReplacementRune, 1};
}

void AppendRune(std::string& text, char32_t rune) {
  if (rune < 0x80) return text.push_back(static_cast<char>(rune));
  // Surrogates and values above 0x10FFFF have no UTF-8 form.
  if (!utf8proc_codepoint_valid(rune)) rune = kReplacementRune;
  uint8_t bytes[4];
  text.append(reinterpret_cast<char*>(bytes), utf8proc_encode_char(rune, bytes));
}

std::u32string ToRunes(std::string_view text) {
  std::u32string runes;
  for (Rune rune; !text.empty(); text.remove_prefix(rune.size)) runes.push_back((rune = DecodeRune(text)).value);
  return runes;
}

std::string FromRunes(std::u32string_view runes) {
  std::string text;
  for (const char32_t rune : runes) AppendRune(text, rune);
  return text;
}

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  for (; !text.empty(); ++count) text.remove_prefix(DecodeRune(text).size);
  return count;
}

bool ValidUtf8(std::string_view text) { return validPrefix(text) == text.size(); }

std::string RepairUtf8(std::string_view text, std::string_view replacement) {
  std::string repaired;
  while (true) {
    // One replacement stands for a whole run: "a\xFF\xFEb" becomes "a", one replacement, "b". An
    // empty replacement deletes the run.
    const size_t valid = validPrefix(text);
    repaired += text.substr(0, valid);
    text.remove_prefix(valid);
    if (text.empty()) return repaired;
    repaired += replacement;
    while (!text.empty() && !DecodeRune(text).valid()) text.remove_prefix(1);
  }
}

std::string_view FirstRunes(std::string_view text, size_t max_runes) {
  size_t end = 0;
  for (; max_runes > 0 && end < text.size(); --max_runes) end += DecodeRune(text.substr(end)).size;
  return text.substr(0, end);
}

std::string_view FirstBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off; while it continues a character, the cut moves back. For
  // "a€" (61 E2 82 AC) and a limit of 2, `end` goes from 2 to 1 and "a" is left. The bound of
  // three keeps a long run of stray continuation bytes from being eaten up.
  size_t end = max_bytes;
  while (end > 0 && max_bytes - end < 3 && isContinuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view LastBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  text.remove_prefix(text.size() - max_bytes);
  // The mirror of FirstBytes: the last 2 bytes of "a€" are both continuations, so nothing is left.
  for (int i = 0; i < 3 && !text.empty() && isContinuation(text[0]); ++i) text.remove_prefix(1);
  return text;
}

std::string EllipsizeRunes(std::string_view text, size_t max_runes) {
  return ellipsize(FirstRunes(text, max_runes), text);
}

std::string EllipsizeBytes(std::string_view text, size_t max_bytes) {
  return ellipsize(FirstBytes(text, max_bytes), text);
}

bool IsSpace(char32_t rune) {
  // Tab to carriage return and U+0085 have the category of controls, so the lookup below would
  // miss them.
  if (rune < 0xA0) return rune == ' ' || (rune >= '\t' && rune <= '\r') || rune == 0x85;
  const auto category = utf8proc_category(rune);
  return category >= UTF8PROC_CATEGORY_ZS && category <= UTF8PROC_CATEGORY_ZP;
}

bool IsLetter(char32_t rune) {
  const auto category = utf8proc_category(rune);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t rune) { return utf8proc_category(rune) == UTF8PROC_CATEGORY_ND; }

bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune < 0xA0); }

bool IsPrint(char32_t rune) {
  const auto category = utf8proc_category(rune);
  return rune == ' ' || (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO);
}

char32_t ToLower(char32_t rune) {
  if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune | 0x20 : rune;
  return utf8proc_tolower(rune);
}

// ß stays as it is, whatever the library maps it to.
char32_t ToUpper(char32_t rune) { return rune == U'ß' ? rune : utf8proc_toupper(rune); }

// The parameter type of mapRunes picks the overload for a single rune.
std::string ToLower(std::string_view text) { return mapRunes(text, ToLower); }

std::string ToUpper(std::string_view text) { return mapRunes(text, ToUpper); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Rune x = DecodeRune(a), y = DecodeRune(b);
    // Either case may match: ς and σ differ in lower case but share the upper case Σ. Runes are
    // compared one to one, so "ß" does not equal "ss".
    if (ToLower(x.value) != ToLower(y.value) && ToUpper(x.value) != ToUpper(y.value)) return false;
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  return a.empty() && b.empty();
}

}  // namespace orvane
