/*
 * Masks credentials in five passes over the text, from known forms down to the mere look of a long
 * run, each pass working on what the one before left. The patterns are compiled once, on the first
 * text that is not empty.
 */
#include "chat/redact.h"

#include "base/regex.h"
#include "base/text.h"

namespace orvane::chat {
namespace {

constexpr std::string_view kMarker = "[REDACTED]", kQuotedMarker = "\"[REDACTED]\"";
constexpr size_t kMinTokenBytes = 32;

struct Patterns {
  const std::string secret_name = "[A-Za-z0-9_.-]*(?:token|secret|key|password|passwd)[A-Za-z0-9_]*";
  const Regex bearer{R"((?i)\b(bearer)\s+[A-Za-z0-9._~+/=-]+)"};
  const Regex vendor_token{R"(\b(?:sk|pk|rk|xai)-[A-Za-z0-9_-]{8,}|\bgh[pousr]_[A-Za-z0-9]{16,})"
                           R"(|\bgithub_pat_[A-Za-z0-9_]{16,}|\bAKIA[A-Z0-9]{16}\b)"};
  const Regex json_member{fmt::format(R"re((?i)("{}"\s*:\s*)"[^"]*")re", secret_name)};
  const Regex assignment{fmt::format(R"((?i)\b({}\s*=\s*)("[^"]*"|'[^']*'|[^\s"',;&]+))", secret_name)};
  const Regex long_run{fmt::format("[A-Za-z0-9+/=_-]{{{},}}", kMinTokenBytes)};
};

// Long, and either hexadecimal or a mix of digits and both cases: not a word, nor an element of an ordinary path.
bool looksRandom(std::string_view piece) {
  const auto has = [&](char low, char high) {
    return std::ranges::any_of(piece, [&](char c) { return c >= low && c <= high; });
  };
  // Digits alone pass as hexadecimal, so a run of 32 of them is masked.
  const bool is_hex = piece.find_first_not_of("0123456789abcdefABCDEF") == piece.npos;
  return piece.size() >= kMinTokenBytes && (is_hex || (has('0', '9') && has('A', 'Z') && has('a', 'z')));
}

}  // namespace

std::string Redact(std::string_view text) {
  if (text.empty()) return "";
  static const Patterns patterns;
  using Match = Regex::Match;

  // Goes before the assignments: in `token=Bearer abc` they would take only the word `Bearer` and
  // leave `abc` standing.
  std::string masked =
      patterns.bearer.ReplaceAll(text, [](const Match& match) { return fmt::format("{} {}", match[1], kMarker); });
  masked = patterns.vendor_token.ReplaceAll(masked, kMarker);
  masked = patterns.json_member.ReplaceAll(
      masked, [](const Match& match) { return fmt::format("{}{}", match[1], kQuotedMarker); });
  // A quoted marker from a pass before keeps its quotes, so `key="[REDACTED]"` stays as it is,
  // while `key="abc"` becomes `key=[REDACTED]`.
  masked = patterns.assignment.ReplaceAll(masked, [](const Match& match) {
    return fmt::format("{}{}", match[1], match[2] == kQuotedMarker ? kQuotedMarker : kMarker);
  });
  // The run may be a path, so it is judged element by element; one random element masks all of it.
  return patterns.long_run.ReplaceAll(masked, [](const Match& match) {
    return std::string(std::ranges::any_of(Split(match[0], "/"), looksRandom) ? kMarker : match[0]);
  });
}

}  // namespace orvane::chat
