/*
 * Walks UTF-8 text one character at a time to trim white space from its ends or to replace
 * malformed bytes. The loops share one decoding step, which yields at least one byte of progress
 * whatever the input.
 */
#include "core/text.h"

#include <utf8proc.h>

namespace orvane::voice {
namespace {

constexpr int32_t kInvalid = -1;

struct Character {
  int32_t code;
  size_t size;
};

Character firstCharacter(std::string_view text) {
  int32_t code;
  const auto size = utf8proc_iterate(reinterpret_cast<const uint8_t*>(text.data()), std::ssize(text), &code);
  // A malformed byte is consumed alone, so decoding resumes at the next byte.
  return size > 0 ? Character{code, static_cast<size_t>(size)} : Character{kInvalid, 1};
}

bool isBlank(int32_t code) { return code == '\t' || utf8proc_category(code) == UTF8PROC_CATEGORY_ZS; }

bool isSpace(int32_t code) {
  return isBlank(code) || (code >= '\n' && code <= '\r') || code == 0x85 || code == 0x2028 || code == 0x2029;
}

std::string_view trim(std::string_view text, bool (*unwanted)(int32_t)) {
  size_t begin = 0;
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    const auto [code, size] = firstCharacter(text.substr(at));
    if (!unwanted(code)) {
      // An `end` of 0 means that nothing wanted was met yet: " a b " gives 1 and 4, and all-blank
      // text stays empty.
      if (end == 0) begin = at;
      end = at + size;
    }
    at += size;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) { return trim(text, isBlank); }

std::string_view TrimSpace(std::string_view text) { return trim(text, isSpace); }

std::string RepairUtf8(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  while (!text.empty()) {
    const auto [code, size] = firstCharacter(text);
    // May outgrow the reservation, as U+FFFD takes three bytes.
    repaired += code == kInvalid ? "\uFFFD" : text.substr(0, size);
    text.remove_prefix(size);
  }
  return repaired;
}

}  // namespace orvane::voice
