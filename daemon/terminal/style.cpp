#include "terminal/style.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvane::terminal {
namespace {

constexpr struct {
  Style::Attribute attribute;
  int on;
  int off;
} kAttributeCodes[] = {
    {Style::kBold, 1, 22},      {Style::kFaint, 2, 22},      {Style::kItalic, 3, 23},
    {Style::kBlink, 5, 25},     {Style::kRapidBlink, 6, 25}, {Style::kInverse, 7, 27},
    {Style::kConcealed, 8, 28}, {Style::kStruck, 9, 29},     {Style::kOverline, 53, 55},
};

// The codes of each colour are its base plus 0-7 (basic), 8 (extended), 9 (default) or 60-67 (bright).
constexpr int kForeground = 30;
constexpr int kBackground = 40;
constexpr int kUnderlineColor = 50;
constexpr int kExtended = 8;
constexpr int kDefault = 9;
constexpr int kBright = 60;

// What follows the extended code.
constexpr int kRgbForm = 2;
constexpr int kIndexedForm = 5;

// The index after a parameter and its subparameters.
int endOfGroup(const ControlSequence& sequence, int index) {
  while (sequence.IsSubparameter(++index)) {
  }
  return index;
}

// Reads 38;5;N, 38;2;R;G;B, 38:5:N, 38:2:R:G:B or 38:2:<colour space>:R:G:B at `index`. Returns the index after it.
int readExtendedColor(const ControlSequence& sequence, int index, Color& color) {
  const int form = sequence.Get(index + 1);
  const int length = form == kIndexedForm ? 3 : form == kRgbForm ? 5 : 2;
  const int end = endOfGroup(sequence, sequence.IsSubparameter(index + 1) ? index : index + length - 1);
  const auto byte = [&](int at) { return at < end ? static_cast<uint32_t>(sequence.Get(at) & 0xff) : 0; };
  if (form == kIndexedForm) {
    color = {Color::Kind::kIndexed, byte(index + 2)};
  } else if (form == kRgbForm) {
    const int red = end - index > length ? index + 3 : index + 2;
    color = {Color::Kind::kRgb, byte(red) << 16 | byte(red + 1) << 8 | byte(red + 2)};
  }
  return end;
}

bool applyBasicColor(int offset, Color& color) {
  if (offset >= 0 && offset < 8) {
    color = Color(Color::Kind::kBasic, offset);
  } else if (offset >= kBright && offset < kBright + 8) {
    color = Color(Color::Kind::kBasic, offset - kBright + 8);
  } else if (offset == kDefault) {
    color = {};
  } else {
    return false;
  }
  return true;
}

void applyOtherCode(int code, Style& style) {
  if (applyBasicColor(code - kForeground, style.foreground)) return;
  if (applyBasicColor(code - kBackground, style.background)) return;
  for (const auto& [attribute, on, off] : kAttributeCodes) {
    if (code == on) style.attributes |= attribute;
    if (code == off) style.attributes &= ~attribute;
  }
}

// Applies the parameter at `index` and returns the index of the next.
int applyParameter(const ControlSequence& sequence, int index, Style& style) {
  switch (const int code = sequence.Get(index)) {
    case kForeground + kExtended:
      return readExtendedColor(sequence, index, style.foreground);
    case kBackground + kExtended:
      return readExtendedColor(sequence, index, style.background);
    case kUnderlineColor + kExtended:
      return readExtendedColor(sequence, index, style.underline_color);
    case kUnderlineColor + kDefault:
      style.underline_color = {};
      break;
    case 0:
      style = {};
      break;
    case 4: {
      const int shape = sequence.IsSubparameter(index + 1) ? sequence.Get(index + 1, 1) : 1;
      const bool known = shape <= static_cast<int>(Underline::kDashed);
      style.underline = known ? static_cast<Underline>(shape) : Underline::kSingle;
      break;
    }
    case 21:
      style.underline = Underline::kDouble;
      break;
    case 24:
      style.underline = Underline::kNone;
      break;
    default:
      applyOtherCode(code, style);
  }
  return endOfGroup(sequence, index);
}

// The digits of each number that a parameter can hold, followed by their count.
constexpr auto kDigits = [] {
  std::array<std::array<char, 4>, 256> digits{};
  for (int value = 0; value < 256; ++value) {
    std::array<char, 4>& text = digits[value];
    if (value >= 100) text[text[3]++] = static_cast<char>('0' + value / 100);
    if (value >= 10) text[text[3]++] = static_cast<char>('0' + value / 10 % 10);
    text[text[3]++] = static_cast<char>('0' + value % 10);
  }
  return digits;
}();

// Every line that scrolls off is rendered, and most of its sequences hold a colour: this runs for each of their
// numbers. It copies three digits whatever the number's length, and what lies beyond it is written over next.
char* writeParameter(uint8_t value, char* out, char separator = ';') {
  const std::array<char, 4>& digits = kDigits[value];
  std::memcpy(out, digits.data(), 3);
  out += digits[3];
  *out = separator;
  return out + 1;
}

[[gnu::always_inline]] inline char* writeColor(int base, Color color, char* out) {
  const uint32_t value = color.value();
  if (color.kind() == Color::Kind::kDefault) return writeParameter(base + kDefault, out);
  if (color.kind() == Color::Kind::kBasic) return writeParameter(base + (value < 8 ? value : kBright + value - 8), out);
  out = writeParameter(base + kExtended, out);
  if (color.kind() == Color::Kind::kIndexed) {
    *out++ = '0' + kIndexedForm;
    *out++ = ';';
    return writeParameter(value, out);
  }
  out = writeParameter(kRgbForm, out);
  for (const int shift : {16, 8, 0}) out = writeParameter(value >> shift & 0xff, out);
  return out;
}

char* writeUnderline(Underline underline, char* out) {
  if (underline == Underline::kNone) return writeParameter(24, out);
  if (underline == Underline::kSingle) return writeParameter(4, out);
  return writeParameter(static_cast<uint8_t>(underline), writeParameter(4, out, ':'));
}

// `to` has every attribute of `from`.
char* writeChanges(const Style& from, const Style& to, char* out) {
  if (const int added = to.attributes & ~from.attributes) {
    for (const auto& codes : kAttributeCodes) {
      if (added & codes.attribute) out = writeParameter(codes.on, out);
    }
  }
  if (to.underline != from.underline) out = writeUnderline(to.underline, out);
  if (to.foreground != from.foreground) out = writeColor(kForeground, to.foreground, out);
  if (to.background != from.background) out = writeColor(kBackground, to.background, out);
  if (to.underline_color != from.underline_color) out = writeColor(kUnderlineColor, to.underline_color, out);
  return out;
}

}  // namespace

void ApplyEachSgrParameter(const ControlSequence& sequence, Style& style) {
  for (int index = 0; index < sequence.size;) index = applyParameter(sequence, index, style);
}

char* WriteSgr(const Style& from, const Style& to, char* out) {
  if (to == Style{}) return std::copy_n("\x1b[m", 3, out);
  out = std::copy_n("\x1b[", 2, out);
  // Attributes share their off codes, so it is simpler to start afresh than to take one away.
  const bool loses_attribute = from.attributes & ~to.attributes;
  if (loses_attribute) out = writeParameter(0, out);
  out = writeChanges(loses_attribute ? Style{} : from, to, out);
  out[-1] = 'm';
  return out;
}

}  // namespace orvane::terminal
