// Cuts the requests out of a control connection: a stream of JSON objects, which need not be one a line, with white
// space between them. A client that writes what no object could go on with is noticed at that byte, not when it
// closes, and one request costs at most kMaxRequestBytes. For one thread.
#pragma once

#include <vector>

#include "base/io.h"
#include "chat/control.h"

namespace orvane::chat {

// Follows the syntax of one JSON object after another, a byte at a time.
class ObjectScanner {
 public:
  enum class Step {
    kMore,  // the byte may go on; white space between objects is passed over
    kEnd,   // the byte closed an object
    kBad,   // no JSON object goes on like this
  };

  Step Feed(char c);

  // Feeds bytes until one ends an object or is bad, or they run out: how many it took, and the last one's step. The
  // plain characters of a string go through at once.
  std::pair<size_t, Step> Feed(std::string_view bytes);

  // Whether an object has begun and not ended.
  bool inside() const { return !open_.empty(); }

 private:
  enum class Expect {
    kObject,
    kValue,
    kValueOrClose,
    kKeyOrClose,
    kKey,
    kColon,
    kCommaOrClose,
    kString,
    kEscape,
    kHex,
    kLiteral,
    kMinus,     // a digit
    kZero,      // a fraction, an exponent or the number's end
    kInteger,   // more digits too
    kPoint,     // a digit of the fraction
    kFraction,  // more digits, an exponent or the end
    kExponent,  // a sign or a digit
    kSign,      // a digit
    kPower,     // more digits or the end
  };

  Step structural(char c);
  Step value(char c);
  Step open(bool object);
  Step close(bool object);
  // Where a number may end, the byte after it is the next token's.
  Step number(char c);

  std::vector<bool> open_;  // for each open container, whether it is an object
  Expect expect_ = Expect::kObject;
  bool key_ = false;  // of the string being read
  int hex_left_ = 0;
  std::string_view literal_left_;
};

class RequestReader {
 public:
  explicit RequestReader(Reader& source) : in_(source) {}

  // Nothing at the end of the stream, or at the first byte that makes the JSON malformed, or when the object does not
  // decode as a request. Throws ErrRequestTooLarge beyond kMaxRequestBytes.
  std::optional<Request> Next(const Context& ctx);

 private:
  BufferedReader in_;
};

}  // namespace orvane::chat
