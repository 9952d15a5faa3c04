#include "team/text.h"

#include "base/crypto.h"

namespace orvane::team {

std::string Fenced(std::string_view body, std::string_view language) {
  size_t longest = 2, run = 0;
  for (const char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return fmt::format("{0}{1}\n{2}\n{0}", std::string(longest + 1, '`'), language, body);
}

std::string Abridge(std::string_view text, size_t max_runes) {
  return FirstRunes(text, max_runes).size() == text.size() ? std::string(text) : EllipsizeRunes(text, max_runes - 1);
}

std::string ShortHash(std::string_view text) { return Sha256Hex(text).substr(0, 24); }

std::string FormatRecentTime(int64_t unix_ms) {
  return unix_ms > 0 ? TimeZone::Local().Format("%Y-%m-%d %H:%M", FromUnixMs(unix_ms)) : "unknown";
}

}  // namespace orvane::team
