/*
 * Reads JSON straight from the text, moving one position, at_, through it. Peek or Expect comes
 * first and leaves at_ on the first byte of a value, where the matching read takes over. Bad
 * syntax throws at once, while a value of the wrong type is skipped and noted, so that the rest
 * can still be read.
 */
#include "base/json/reader.h"

#include <cstring>

#include "base/text.h"

namespace orvane::json {
namespace {

// Nested values are skipped by recursion, so this bounds the stack: the 1001st container open at
// once throws.
constexpr int kMaxDepth = 1000;

}  // namespace

// Counts the leading bytes that can be taken as they are, eight at a time while none of them is
// special.
size_t PlainRun(std::string_view text, bool ascii_only) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighBits = kOnes * 0x80;
  // Sets the high bit of each byte under the limit. A borrow can also mark a byte above a true
  // hit, but never without one, so the result tells whether to stop and not where.
  const auto below = [](uint64_t word, uint8_t limit) { return (word - kOnes * limit) & ~word; };
  size_t at = 0;
  for (uint64_t word; at + sizeof word <= text.size(); at += sizeof word) {
    std::memcpy(&word, text.data() + at, sizeof word);
    // The XOR turns the byte sought into zero, the one value below 1.
    const uint64_t special = below(word, ' ') | below(word ^ kOnes * '"', 1) | below(word ^ kOnes * '\\', 1);
    if ((special | (ascii_only ? word : 0)) & kHighBits) break;
  }
  // Finds the exact place within the word that stopped the loop above, and handles a tail of under
  // eight bytes.
  for (; at < text.size(); ++at) {
    const uint8_t c = text[at];
    if (c < ' ' || c == '"' || c == '\\' || (ascii_only && c > 127)) break;
  }
  return at;
}

Kind Reader::Peek() {
  const char c = skipSpace();
  if (c == '"') return Kind::kString;
  if (c == '{') return Kind::kObject;
  if (c == '[') return Kind::kArray;
  if (c == '-' || IsAsciiDigit(c)) return Kind::kNumber;
  if (c == 't' || c == 'f') return Kind::kBool;
  if (c == 'n') return Kind::kNull;
  fail("looking for beginning of value");
}

bool Reader::ReadBool() {
  const bool value = current() == 't';
  readLiteral(value ? "true" : "false");
  return value;
}

std::string_view Reader::ReadNumber() {
  const size_t start = at_;
  if (current() == '-') ++at_;
  // A leading zero stands alone: "012" yields "0" and leaves "12" for the caller to trip over.
  if (current() == '0') {
    ++at_;
  } else {
    readDigits();
  }
  if (current() == '.') {
    ++at_;
    readDigits();
  }
  if (current() == 'e' || current() == 'E') {
    ++at_;
    if (current() == '+' || current() == '-') ++at_;
    readDigits();
  }
  return text_.substr(start, at_ - start);
}

void Reader::ReadString(std::string& value) {
  value.clear();
  scanString(&value);
}

// Checks the syntax of what it passes over and returns its exact text, without the space before
// it.
std::string_view Reader::Skip() {
  const Kind kind = Peek();
  const size_t start = at_;
  switch (kind) {
    case Kind::kNull:
      readLiteral("null");
      break;
    case Kind::kBool:
      ReadBool();
      break;
    case Kind::kNumber:
      ReadNumber();
      break;
    case Kind::kString:
      scanString(nullptr);
      break;
    case Kind::kArray:
      ReadArray([&] { Skip(); });
      break;
    case Kind::kObject:
      ReadObject([&](std::string_view) { Skip(); });
      break;
  }
  return text_.substr(start, at_ - start);
}

// On true the value is still unread; on false it has been consumed. A null is passed over without
// a mismatch. The names are indexed by Kind and must keep its order.
bool Reader::Expect(Kind kind, std::string_view wanted) {
  static constexpr std::string_view kNames[] = {"null", "bool", "number", "string", "array", "object"};
  const Kind found = Peek();
  if (found == kind) return true;
  if (found != Kind::kNull) NoteMismatch(kNames[static_cast<int>(found)], wanted);
  Skip();
  return false;
}

void Reader::NoteMismatch(std::string_view found, std::string_view wanted) {
  // The first mismatch is the one reported.
  if (mismatch_) return;
  const std::string place = field_.empty() ? "a value" : fmt::format("field {}", field_);
  mismatch_ = Error(ErrMismatch, fmt::format("json: cannot read {} into {} of type {}", found, place, wanted));
}

void Reader::SkipUnknown(std::string_view key) {
  if (refuse_unknown_keys_ && !mismatch_) mismatch_ = Error(ErrMismatch, "json: unknown field " + Quote(key));
  Skip();
}

void Reader::ExpectEnd() {
  skipSpace();
  if (at_ < text_.size()) fail("after top-level value");
}

void Reader::fail(std::string_view where) const {
  if (at_ >= text_.size()) throw Error(ErrSyntax, "unexpected end of JSON input");
  const std::string quoted = Quote(FirstRunes(text_.substr(at_), 1));
  throw Error(ErrSyntax, fmt::format("invalid character '{}' {}", quoted.substr(1, quoted.size() - 2), where));
}

char Reader::skipSpace() {
  char c;
  while ((c = current()) == ' ' || c == '\n' || c == '\t' || c == '\r') ++at_;
  return c;
}

bool Reader::open(char closer) {
  ++at_;
  if (++depth_ > kMaxDepth) throw Error(ErrSyntax, "exceeded max depth");
  // Tells whether there is a first element. For "[]" next consumes the bracket and takes the depth
  // back down.
  return skipSpace() != closer || next(closer);
}

bool Reader::next(char closer) {
  const char c = skipSpace();
  if (c != ',' && c != closer) fail(closer == ']' ? "after array element" : "after object key:value pair");
  ++at_;
  if (c == closer) --depth_;
  return c == ',';
}

// The key points into the text, or into unescaped when it holds an escape or a byte beyond ASCII,
// so it lasts only as long as that string is unchanged.
std::string_view Reader::readKey(std::string& unescaped) {
  if (skipSpace() != '"') fail("looking for beginning of object key string");
  std::string_view key = text_.substr(at_ + 1);
  if (const size_t size = PlainRun(key, true); size < key.size() && key[size] == '"') {
    key = key.substr(0, size);
    at_ += size + 2;
  } else {
    ReadString(unescaped);
    key = unescaped;
  }
  if (skipSpace() != ':') fail("after object key");
  ++at_;
  return key;
}

void Reader::readLiteral(std::string_view literal) {
  for (const char c : literal) {
    if (current() != c) fail(fmt::format("in literal {}", literal));
    ++at_;
  }
}

void Reader::readDigits() {
  if (!IsAsciiDigit(current())) fail("in numeric literal");
  while (IsAsciiDigit(current())) ++at_;
}

void Reader::scanString(std::string* value) {
  ++at_;
  while (true) {
    // When the text is kept, bytes beyond ASCII stop the run and are decoded one rune at a time;
    // when it is only skipped, they pass as plain.
    const size_t plain = PlainRun(text_.substr(at_), value != nullptr);
    if (value) value->append(text_.data() + at_, plain);
    at_ += plain;

    char32_t rune;
    if (const uint8_t c = current(); c == '"') {
      break;
    } else if (c == '\\') {
      rune = readEscape();
    } else if (c > 127) {
      const Rune decoded = DecodeRune(text_.substr(at_));
      rune = decoded.value;
      at_ += decoded.size;
    } else {
      fail("in string literal");
    }
    if (value) AppendRune(*value, rune);
  }
  ++at_;
}

char32_t Reader::readEscape() {
  constexpr std::string_view kLetters = "n\"\\trbf/", kMeanings = "\n\"\\\t\r\b\f/";
  ++at_;
  for (size_t i = 0; i < kLetters.size(); ++i) {
    if (current() != kLetters[i]) continue;
    ++at_;
    return kMeanings[i];
  }
  if (current() != 'u') fail("in string escape code");
  ++at_;
  const char32_t high = readHex();
  if (high < 0xD800 || high > 0xDBFF || !text_.substr(at_).starts_with("\\u")) return high;
  const size_t second = at_;
  at_ += 2;
  const char32_t low = readHex();
  // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
  if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  at_ = second;
  return kReplacementRune;
}

char32_t Reader::readHex() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i, ++at_) {
    const auto digit = ParseInt<uint8_t>(text_.substr(at_, 1), 16);
    if (!digit) fail("in \\u hexadecimal character escape");
    value = value << 4 | *digit;
  }
  return value;
}

}  // namespace orvane::json
