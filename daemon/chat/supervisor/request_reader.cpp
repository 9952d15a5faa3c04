/*
 * Finds where each JSON object ends with a state machine that keeps its place between calls:
 * expect_ says what may come next, and open_ is the stack of containers around it. Next peeks at
 * the buffered bytes, feeds them to the scanner, consumes just what it took, and decodes the text
 * once the object has closed. Bytes after that stay in the stream for the next call, which can
 * therefore begin with a new scanner.
 */
#include "chat/supervisor/request_reader.h"

#include "base/text.h"

namespace orvane::chat {
namespace {

using Step = ObjectScanner::Step;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Step ObjectScanner::Feed(char c) {
  switch (expect_) {
    case Expect::kString:
      if (c == '"') {
        expect_ = key_ ? Expect::kColon : Expect::kCommaOrClose;
      } else if (c == '\\') {
        expect_ = Expect::kEscape;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return Step::kBad;
      }
      return Step::kMore;
    case Expect::kEscape:
      if (c == 'u') {
        hex_left_ = 4;
        expect_ = Expect::kHex;
        return Step::kMore;
      }
      expect_ = Expect::kString;
      return std::string_view(R"("\/bfnrt)").find(c) != std::string_view::npos ? Step::kMore : Step::kBad;
    case Expect::kHex:
      if (!isHexDigit(c)) return Step::kBad;
      if (--hex_left_ == 0) expect_ = Expect::kString;
      return Step::kMore;
    case Expect::kLiteral:
      if (c != literal_left_.front()) return Step::kBad;
      literal_left_.remove_prefix(1);
      if (literal_left_.empty()) expect_ = Expect::kCommaOrClose;
      return Step::kMore;
    case Expect::kMinus:
    case Expect::kZero:
    case Expect::kInteger:
    case Expect::kPoint:
    case Expect::kFraction:
    case Expect::kExponent:
    case Expect::kSign:
    case Expect::kPower:
      return number(c);
    default:
      // White space is passed over only in the states that come here. In a string a space is
      // content, within a literal it is bad, and in a number it is bad or ends the number.
      return isSpace(c) ? Step::kMore : structural(c);
  }
}

std::pair<size_t, Step> ObjectScanner::Feed(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size()) {
    // Jumps to the next byte that can change the state or be bad: a quote, a backslash or a
    // control character. When there is none, the string goes on in the next piece and expect_
    // stays as it is.
    if (expect_ == Expect::kString) {
      used = std::find_if(bytes.begin() + used, bytes.end(),
                          [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }) -
             bytes.begin();
      if (used == bytes.size()) break;
    }
    if (const Step step = Feed(bytes[used++]); step != Step::kMore) return {used, step};
  }
  return {used, Step::kMore};
}

Step ObjectScanner::structural(char c) {
  switch (expect_) {
    case Expect::kObject:
      return c == '{' ? open(true) : Step::kBad;
    case Expect::kValueOrClose:
      // Only right after '[' may the array close here. After a comma the state is kValue, so
      // `[1,]` is bad at its bracket.
      if (c == ']') return close(false);
      [[fallthrough]];
    case Expect::kValue:
      return value(c);
    case Expect::kKeyOrClose:
      if (c == '}') return close(true);
      [[fallthrough]];
    case Expect::kKey:
      if (c != '"') return Step::kBad;
      key_ = true;
      expect_ = Expect::kString;
      return Step::kMore;
    case Expect::kColon:
      if (c != ':') return Step::kBad;
      expect_ = Expect::kValue;
      return Step::kMore;
    case Expect::kCommaOrClose:
      if (c == ',') {
        // open_ has an entry whenever this state is reached, since close goes back to kObject when
        // the last container ends.
        expect_ = open_.back() ? Expect::kKey : Expect::kValue;
        return Step::kMore;
      }
      return c == '}' || c == ']' ? close(c == '}') : Step::kBad;
    default:
      return Step::kBad;
  }
}

Step ObjectScanner::value(char c) {
  if (c == '{' || c == '[') return open(c == '{');
  static constexpr std::pair<char, std::string_view> kLiterals[] = {{'t', "rue"}, {'f', "alse"}, {'n', "ull"}};
  for (const auto& [first, rest] : kLiterals) {
    if (c == first) {
      // The view is of a string literal, so it stays valid from one Feed to the next.
      literal_left_ = rest;
      expect_ = Expect::kLiteral;
      return Step::kMore;
    }
  }
  if (c == '"') {
    key_ = false;
    expect_ = Expect::kString;
  } else if (c == '-') {
    expect_ = Expect::kMinus;
  } else if (isDigit(c)) {
    // A leading zero takes no more digits: in `01` the 1 is judged as what follows a value, and is
    // bad.
    expect_ = c == '0' ? Expect::kZero : Expect::kInteger;
  } else {
    return Step::kBad;
  }
  return Step::kMore;
}

Step ObjectScanner::open(bool object) {
  open_.push_back(object);
  expect_ = object ? Expect::kKeyOrClose : Expect::kValueOrClose;
  return Step::kMore;
}

Step ObjectScanner::close(bool object) {
  if (open_.back() != object) return Step::kBad;
  open_.pop_back();
  expect_ = open_.empty() ? Expect::kObject : Expect::kCommaOrClose;
  return open_.empty() ? Step::kEnd : Step::kMore;
}

Step ObjectScanner::number(char c) {
  const bool digit = isDigit(c);
  const auto next = [&](Expect expect) {
    expect_ = expect;
    return Step::kMore;
  };
  switch (expect_) {
    case Expect::kMinus:
      return digit ? next(c == '0' ? Expect::kZero : Expect::kInteger) : Step::kBad;
    case Expect::kInteger:
      if (digit) return Step::kMore;
      [[fallthrough]];
    case Expect::kZero:
      if (c == '.') return next(Expect::kPoint);
      if (c == 'e' || c == 'E') return next(Expect::kExponent);
      break;
    case Expect::kPoint:
      return digit ? next(Expect::kFraction) : Step::kBad;
    case Expect::kFraction:
      if (digit) return Step::kMore;
      if (c == 'e' || c == 'E') return next(Expect::kExponent);
      break;
    case Expect::kExponent:
      if (c == '+' || c == '-') return next(Expect::kSign);
      return digit ? next(Expect::kPower) : Step::kBad;
    case Expect::kSign:
      return digit ? next(Expect::kPower) : Step::kBad;
    default:  // kPower
      if (digit) return Step::kMore;
      break;
  }
  // A number has no closing byte of its own, so this one has to be judged as what follows a value.
  // The state must change first, because structural goes by it: in `[1]` the bracket ends the
  // number and closes the array in one step.
  expect_ = Expect::kCommaOrClose;
  return isSpace(c) ? Step::kMore : structural(c);
}

std::optional<Request> RequestReader::Next(const Context& ctx) {
  ObjectScanner scanner;
  std::string text;
  for (std::string_view ahead; !(ahead = in_.Peek(ctx)).empty();) {
    // White space between objects is consumed but kept out of the text, so it does not count
    // towards the cap. Inside an object it does.
    size_t space = 0;  // before the object
    while (!scanner.inside() && space < ahead.size() && isSpace(ahead[space])) ++space;
    const auto [used, step] = scanner.Feed(ahead.substr(space));
    in_.ReadExactly(ctx, space + used);
    // The cap is checked before the bytes are added, so the text never grows past it. A bad byte
    // is not counted: right after a text of exactly kMaxRequestBytes it gives used = 1, adds 0,
    // and ends as malformed rather than too large.
    if (text.size() + used - (step == Step::kBad) > kMaxRequestBytes) throw RequestTooLarge();
    if (step == Step::kBad) return std::nullopt;
    text += ahead.substr(space, used);
    if (step == Step::kEnd) return json::TryDecode<Request>(text);
  }
  return std::nullopt;
}

}  // namespace orvane::chat
