/*
 * Matches JSON keys to record fields and converts times.
 */
#include "base/json.h"

namespace orvane::json {

bool Fields::claim(std::string_view name) {
  // Letters match when only the case bit differs: 'A' is 0x41 and 'a' 0x61. The letter test keeps
  // pairs such as '@' and '`' apart.
  const auto same = [](char a, char b) { return a == b || (IsAsciiLetter(a) && (a ^ b) == 0x20); };
  if (matched_ || !std::ranges::equal(name, key_, same)) return false;
  in_->set_field(name);
  return matched_ = true;
}

void internal::ReadTime(Reader& in, Time& value) {
  if (!in.Expect(Kind::kString, "time")) return;
  std::string text;
  in.ReadString(text);
  const auto time = ParseRfc3339(text);
  if (!time) in.NoteMismatch(Quote(text), "time");
  // A time that does not parse leaves the old value.
  value = time.value_or(value);
}

void internal::WriteTime(Writer& out, Time value) {
  out.String(value == Time{} ? "0001-01-01T00:00:00Z" : FormatRfc3339Nano(value));
}

}  // namespace orvane::json
