// The JSON emitter under base/json.h: compact, and always valid UTF-8. For one thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::json {

class Writer {
 public:
  // With `escape_html`, "<", ">" and "&" are written as \u escapes.
  explicit Writer(bool escape_html) : escape_html_(escape_html) {}

  void Open(char bracket);
  void Close(char bracket) { text_ += bracket; }
  void Key(std::string_view key);
  void String(std::string_view value);
  void Double(double value);             // throws for NaN and the infinities
  void Literal(std::string_view value);  // a number, true, false or null
  void Embed(std::string_view json);     // a whole value; checked, and compacted

  std::string Take() { return std::move(text_); }

 private:
  void separate();
  void appendPlain(std::string_view run);

  std::string text_;
  bool escape_html_;
};

// The shortest text that reads back as `value`, with an exponent only below 1e-6 and from 1e21.
std::string FormatDouble(double value);

// Valid JSON, laid out anew: without white space, or one member a line with `indent` for each level.
std::string Compact(std::string_view json);
std::string Indent(std::string_view json, std::string_view indent = "  ");

}  // namespace orvane::json
