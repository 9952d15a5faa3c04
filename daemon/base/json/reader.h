// The JSON tokeniser under base/json.h. Lenient about text (invalid UTF-8 and lone surrogates become U+FFFD), strict
// about syntax, bounded in depth. For one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::json {

inline constexpr Sentinel ErrSyntax{"invalid JSON"};
inline constexpr Sentinel ErrMismatch{"JSON value of the wrong type"};

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Reads a text that outlives it, one value after another. Bad syntax throws ErrSyntax.
class Reader {
 public:
  explicit Reader(std::string_view text, bool refuse_unknown_keys = false)
      : text_(text), refuse_unknown_keys_(refuse_unknown_keys) {}

  // The kind of the next value. The Read functions may only be called for that kind.
  Kind Peek();
  bool ReadBool();
  std::string_view ReadNumber();
  void ReadString(std::string& value);

  // Passes over the next value and returns its bytes.
  std::string_view Skip();

  // `element()` and `member(key)` must each consume one value.
  void ReadArray(auto element) {
    for (bool more = open(']'); more; more = next(']')) element();
  }
  void ReadObject(auto member) {
    std::string unescaped;
    for (bool more = open('}'); more; more = next('}')) member(readKey(unescaped));
  }

  // Whether the next value is of that kind. Otherwise it is skipped and, unless it is null, noted as a mismatch.
  bool Expect(Kind kind, std::string_view wanted);

  // Only the first mismatch is kept, and reading goes on after it.
  void NoteMismatch(std::string_view found, std::string_view wanted);
  void SkipUnknown(std::string_view key);
  void set_field(std::string_view field) { field_ = field; }
  const std::optional<Error>& mismatch() const { return mismatch_; }

  void ExpectEnd();

 private:
  [[noreturn]] void fail(std::string_view where) const;
  char current() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  char skipSpace();
  bool open(char closer);
  bool next(char closer);
  std::string_view readKey(std::string& unescaped);
  void readLiteral(std::string_view literal);
  void readDigits();
  void scanString(std::string* value);
  char32_t readEscape();
  char32_t readHex();

  std::string_view text_;
  size_t at_ = 0;
  int depth_ = 0;
  bool refuse_unknown_keys_;
  std::string_view field_;
  std::optional<Error> mismatch_;
};

// The length of the start of `text` without a quote, a backslash, a control character or (when `ascii_only`) a byte
// above 127.
size_t PlainRun(std::string_view text, bool ascii_only);

}  // namespace orvane::json
