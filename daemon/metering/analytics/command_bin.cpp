/*
 * Takes the program name out of a shell command line without running a shell. ReduceCommandBin
 * reads words with shellWord from one moving position, skips the leading assignments, cuts the
 * directories off the first other word and returns the rest only if ValidCommandBin accepts it.
 * Expansions are not carried out: "$(which git) status" gives the word "$", which the check
 * refuses, so the result is "".
 */
#include "metering/analytics/command_bin.h"

#include <optional>

#include "base/text.h"

namespace orvane::metering {
namespace {

struct Word {
  std::string text;
  bool assignment = false;
};

// A backslash before a line end joins the lines.
size_t continuation(std::string_view text, size_t at) {
  if (text.substr(at).starts_with("\\\n")) return 2;
  if (text.substr(at).starts_with("\\\r\n")) return 3;
  return 0;
}

size_t skipBlanks(std::string_view text, size_t at) {
  while (at < text.size()) {
    if (IsOneOf(text.substr(at, 1), {" ", "\t", "\r", "\n"})) {
      ++at;
    } else if (const size_t joined = continuation(text, at)) {
      at += joined;
    } else {
      break;
    }
  }
  return at;
}

// "FOO=1" and "_a=" pass; "1A=2", "a-b=c" and "=x" do not, and are read as the program's name.
bool isAssignment(std::string_view text) {
  if (text.empty() || !(IsAsciiLetter(text[0]) || text[0] == '_')) return false;
  size_t i = 1;
  while (i < text.size() && (IsAsciiAlnum(text[i]) || text[i] == '_')) ++i;
  return i < text.size() && text[i] == '=';
}

bool isWordEnd(char c) { return Contains(" \t\r\n;&|<>()", std::string_view(&c, 1)); }

// The next word as a shell would read it, quotes and escapes removed; `at` moves past it.
std::optional<Word> shellWord(std::string_view text, size_t& at) {
  at = skipBlanks(text, at);
  if (at >= text.size()) return std::nullopt;
  // Judged on the raw text, before quotes are removed, so "\"FOO\"=1" is a command word and not an
  // assignment.
  Word word{.assignment = isAssignment(text.substr(at))};
  bool quoted = false;
  while (at < text.size() && !isWordEnd(text[at])) {
    const char c = text[at];
    if (c == '"') {
      quoted = true;
      for (++at; at < text.size() && text[at] != '"';) {
        if (const size_t joined = continuation(text, at)) {
          at += joined;
        } else if (text[at] == '\\' && at + 1 < text.size() && Contains("\"\\$`", text.substr(at + 1, 1))) {
          // Within double quotes a backslash escapes only these four characters; before another
          // one it stays in the word.
          word.text += text[at + 1];
          at += 2;
        } else {
          word.text += text[at++];
        }
      }
      if (at < text.size()) ++at;
    } else if (c == '\'') {
      quoted = true;
      // Without a closing quote the word takes the rest of the text.
      const size_t end = text.find('\'', at + 1);
      word.text += text.substr(at + 1, end == text.npos ? text.npos : end - at - 1);
      at = end == text.npos ? text.size() : end + 1;
    } else if (c == '\\') {
      if (const size_t joined = continuation(text, at)) {
        at += joined;
      } else {
        if (at + 1 < text.size()) word.text += text[at + 1];
        at += 2;
      }
    } else {
      word.text += c;
      ++at;
    }
  }
  // A backslash as the very last character has moved `at` one past the end.
  at = std::min(at, text.size());
  // An operator at the start, as in "; ls", gives no word, while a quoted empty word "''" counts
  // as one.
  if (word.text.empty() && !quoted && !word.assignment) return std::nullopt;
  return word;
}

}  // namespace

bool ValidCommandBin(std::string_view name) {
  // The encoding is checked first, so the loop below decodes only whole code points.
  if (!ValidUtf8(name) || RuneCount(name) > kCommandBinMaxRunes) return false;
  for (size_t at = 0; at < name.size();) {
    const Rune rune = DecodeRune(name.substr(at));
    if (IsSpace(rune.value) || rune.value <= 0x1F || (rune.value >= 0x7F && rune.value <= 0x9F)) return false;
    if (rune.value == '/' || rune.value == '\\' || rune.value == '$' || rune.value == '`') return false;
    at += rune.size;
  }
  return true;
}

std::string ReduceCommandBin(std::string_view command_line) {
  size_t at = 0;
  std::optional<Word> word = shellWord(command_line, at);
  while (word && word->assignment) word = shellWord(command_line, at);
  if (!word) return "";
  std::string_view name = word->text;
  const std::string_view trimmed = TrimRight(name, "/");
  if (name.empty()) return "";
  if (trimmed.empty()) return "";  // only slashes
  name = trimmed.substr(trimmed.rfind('/') == trimmed.npos ? 0 : trimmed.rfind('/') + 1);
  if (name == "." || name.empty()) return "";
  // Cut before the check, so a name that is too long is shortened and not refused for its length.
  const std::string cut(FirstRunes(name, kCommandBinMaxRunes));
  return ValidCommandBin(cut) ? cut : "";
}

}  // namespace orvane::metering
