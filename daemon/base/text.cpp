/*
 * Cuts, quotes and parses text, mostly without copying: trimming and splitting return views, so
 * the argument's bytes must outlive the result. Cut is the base of Split, and Split with Join
 * makes ReplaceAll, on which ShellQuote rests. White space and quoting go rune by rune, while the
 * overloads that take `characters` compare single bytes.
 */
#include "base/text.h"

namespace orvane {
namespace {

constexpr size_t kMaxIdentifierBytes = 128;

void appendEscaped(std::string& out, char32_t rune) {
  // The position found here picks the letter from the string below, so both must keep the same
  // order: a newline is at 3, where the letter is "n".
  constexpr std::u32string_view kSpecial = U"\a\b\f\n\r\t\v\"\\";
  if (const size_t at = kSpecial.find(rune); at != kSpecial.npos) {
    out += {'\\', "abfnrtv\"\\"[at]};
  } else if (IsPrint(rune)) {
    AppendRune(out, rune);
  } else if (const uint32_t code = rune; code < 0x80) {
    out += fmt::format("\\x{:02x}", code);
  } else {
    out += code < 0x10000 ? fmt::format("\\u{:04x}", code) : fmt::format("\\U{:08x}", code);
  }
}

}  // namespace

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

std::string_view TrimLeft(std::string_view text) {
  for (Rune rune; !text.empty() && IsSpace((rune = DecodeRune(text)).value);) text.remove_prefix(rune.size);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  for (Rune rune; !text.empty() && IsSpace((rune = DecodeLastRune(text)).value);) text.remove_suffix(rune.size);
  return text;
}

std::string_view Trim(std::string_view text, std::string_view characters) {
  return TrimRight(TrimLeft(text, characters), characters);
}

std::string_view TrimLeft(std::string_view text, std::string_view characters) {
  // When every byte is trimmed the search gives npos, which substr would reject with an exception;
  // the minimum turns it into the end of the text.
  return text.substr(std::min(text.find_first_not_of(characters), text.size()));
}

std::string_view TrimRight(std::string_view text, std::string_view characters) {
  // If nothing is to be kept, npos + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find_last_not_of(characters) + 1);
}

std::string_view TrimPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::string_view TrimSuffix(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

Halves Cut(std::string_view text, std::string_view separator) {
  const size_t at = text.find(separator);
  if (at == text.npos) return {text, "", false};
  return {text.substr(0, at), text.substr(at + separator.size()), true};
}

// The separator must not be empty, since Cut would find it at 0 each time and the loop would never
// end. "a,b," gives "a", "b" and "".
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto [piece, rest, found] = Cut(text, separator);
    pieces.push_back(piece);
    if (!found) return pieces;
    text = rest;
  }
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!(text = TrimLeft(text)).empty()) {
    size_t end = 0;
    // The text was just trimmed, so its first rune is not a space and each word has at least one
    // rune.
    for (Rune rune; end < text.size() && !IsSpace((rune = DecodeRune(text.substr(end))).value);) end += rune.size;
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` has to be caught before it reaches Split.
  return from.empty() ? std::string(text) : Join(Split(text, from), to);
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    if (!text.empty()) return std::string(text);
  }
  return "";
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (Rune rune; !text.empty(); text.remove_prefix(rune.size)) {
    rune = DecodeRune(text);
    if (rune.valid()) {
      appendEscaped(quoted, rune.value);
    } else {
      quoted += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
    }
  }
  return quoted + '"';
}

// A single quote can't be escaped inside single quotes, so each one closes the word, adds \' and
// opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view text) { return "'" + ReplaceAll(text, "'", R"('\'')") + "'"; }

std::optional<double> ParseDouble(std::string_view text) {
  // from_chars reads a minus but no plus. "+-1" keeps its plus and so fails.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  double value;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsOffWord(std::string_view text) { return IsOneOf(ToLower(Trim(text)), {"0", "no", "off", "false"}); }

bool IsIdentifier(std::string_view text) {
  const auto allowed = [](char c) { return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; };
  // Refusing a leading dot also rules out "." and "..".
  return !text.empty() && text.size() <= kMaxIdentifierBytes && text[0] != '.' && std::ranges::all_of(text, allowed);
}

}  // namespace orvane
