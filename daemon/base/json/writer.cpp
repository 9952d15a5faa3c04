/*
 * Builds JSON text by appending to one string, and lays out finished JSON anew. The writer keeps
 * no stack of open brackets: separate() tells from the last character whether a comma is due, so
 * whatever starts a value or key must call it first. Compact and Indent step over whole strings
 * with a Reader and take other text by the character, which needs valid input.
 */
#include "base/json/writer.h"

#include <cmath>

#include "base/json/reader.h"
#include "base/text.h"

namespace orvane::json {
namespace {

std::string unicodeEscape(uint32_t rune) { return fmt::format("\\u{:04x}", rune); }

// The length of the string literal that `json` starts with.
size_t stringSize(std::string_view json) { return Reader(json).Skip().size(); }

}  // namespace

void Writer::Open(char bracket) {
  separate();
  text_ += bracket;
}

void Writer::Key(std::string_view key) {
  String(key);
  text_ += ':';
}

void Writer::String(std::string_view value) {
  // The two run in parallel: a tab, at index 3 of kSpecial, is written as a backslash and the t at
  // index 3 of kLetters.
  constexpr std::string_view kSpecial = "\n\"\\\t\r\b\f", kLetters = "n\"\\trbf";
  separate();
  text_ += '"';
  while (true) {
    const size_t plain = PlainRun(value, true);
    appendPlain(value.substr(0, plain));
    value.remove_prefix(plain);
    if (value.empty()) break;

    const Rune rune = DecodeRune(value);
    if (const size_t at = kSpecial.find(value[0]); at != kSpecial.npos) {
      text_ += {'\\', kLetters[at]};
    } else if (rune.value < ' ' || !rune.valid() || rune.value == 0x2028 || rune.value == 0x2029) {
      text_ += unicodeEscape(rune.value);
    } else {
      text_ += value.substr(0, rune.size);
    }
    value.remove_prefix(rune.size);
  }
  text_ += '"';
}

void Writer::Double(double value) { Literal(FormatDouble(value)); }

void Writer::Literal(std::string_view value) {
  separate();
  text_ += value;
}

void Writer::Embed(std::string_view json) {
  // Checked before anything is appended, so a throw leaves the text as it was; Compact also relies
  // on valid input.
  Reader reader(json);
  reader.Skip();
  reader.ExpectEnd();
  separate();
  appendPlain(RepairUtf8(Compact(json)));
}

void Writer::separate() {
  // Brackets or colons inside a string cannot mislead this, because the string's closing quote is
  // already written.
  if (!text_.empty() && text_.back() != '{' && text_.back() != '[' && text_.back() != ':') text_ += ',';
}

void Writer::appendPlain(std::string_view run) {
  // The first byte not yet copied: for "a<b", "a" goes out with the escape, and "b" after the
  // loop.
  const char* copied = run.data();
  if (escape_html_) {
    for (const char& c : run) {
      if (c != '<' && c != '>' && c != '&') continue;
      text_.append(copied, &c).append(unicodeEscape(c));
      copied = &c + 1;
    }
  }
  text_.append(copied, run.data() + run.size());
}

std::string FormatDouble(double value) {
  if (!std::isfinite(value)) throw Error("json: unsupported value: {}", value);
  const bool exponent = value != 0 && (std::abs(value) < 1e-6 || std::abs(value) >= 1e21);
  char buffer[64];
  // For 1.2345e17 the digits are 12345 and the power 17, so zeros fill the number up to 18
  // characters, and a minus sign takes one more.
  if (!exponent && std::abs(value) >= 1e16) {  // the fixed form would spell out digits that the double does not hold
    const std::string shortest = fmt::format("{}", value);
    const auto [digits, power, found] = Cut(shortest, "e");
    return fmt::format("{:0<{}}", ReplaceAll(digits, ".", ""), ParseInt<int>(power).value() + 1 + (value < 0));
  }
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7, while 1e-10 stays.
  return ReplaceAll({buffer, std::to_chars(buffer, std::end(buffer), value, format).ptr}, "e-0", "e-");
}

std::string Compact(std::string_view json) {
  std::string compact;
  for (size_t size; !(json = TrimLeft(json, " \t\r\n")).empty(); json.remove_prefix(size)) {
    size = json[0] == '"' ? stringSize(json) : 1;
    compact += json.substr(0, size);
  }
  return compact;
}

std::string Indent(std::string_view json, std::string_view indent) {
  const std::string compact = Compact(json);
  std::string text, margin = "\n";
  std::string_view token;
  for (std::string_view rest = compact; !rest.empty(); rest.remove_prefix(token.size())) {
    const bool empty_container = rest.starts_with("{}") || rest.starts_with("[]");
    token = rest.substr(0, rest[0] == '"' ? stringSize(rest) : empty_container ? 2 : 1);
    if (token == "}" || token == "]") {
      // Taken back before the closer is written, so that it lines up with the line of its opener.
      margin.resize(margin.size() - indent.size());
      text += margin;
    }
    text += token;
    if (token == "{" || token == "[") text += margin += indent;
    if (token == ",") text += margin;
    if (token == ":") text += ' ';
  }
  return text;
}

}  // namespace orvane::json
