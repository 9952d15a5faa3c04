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

namespace {

// The length of the notice at the start of `text`, with the blank line after it; none where none stands whole.
std::optional<size_t> noticeLength(std::string_view text) {
  if (!text.starts_with(kInstructionsNotice) && !text.starts_with(kMemoryNotice)) return std::nullopt;
  const size_t heading_end = text.find('\n');
  if (heading_end == std::string_view::npos) return std::nullopt;
  const std::string_view fenced = text.substr(heading_end + 1);
  const size_t ticks = fenced.find_first_not_of('`');
  if (ticks < 3 || ticks == std::string_view::npos) return std::nullopt;
  // The body holds no run of backticks as long as its fence, so the first line that is the fence alone closes it.
  const std::string closing = "\n" + std::string(ticks, '`');
  for (size_t at = fenced.find(closing); at != std::string_view::npos; at = fenced.find(closing, at + 1)) {
    const std::string_view rest = fenced.substr(at + closing.size());
    if (!rest.empty() && !rest.starts_with('\n')) continue;
    return text.size() - rest.size() + (rest.starts_with("\n\n") ? 2 : rest.size() > 0);
  }
  return std::nullopt;
}

}  // namespace

std::string_view UserTextOf(std::string_view sent) {
  while (const auto length = noticeLength(sent)) sent.remove_prefix(*length);
  return sent;
}

std::string Abridge(std::string_view text, size_t max_runes) {
  return FirstRunes(text, max_runes).size() == text.size() ? std::string(text) : EllipsizeRunes(text, max_runes - 1);
}

std::string ShortHash(std::string_view text) { return Sha256Hex(text).substr(0, 24); }

std::string FormatRecentTime(int64_t unix_ms) {
  return unix_ms > 0 ? TimeZone::Local().Format("%Y-%m-%d %H:%M", FromUnixMs(unix_ms)) : "unknown";
}

}  // namespace orvane::team
