// How a character is drawn, and the SGR sequences that say so, in both directions. Plain values.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "terminal/parser.h"

namespace orvane::terminal {

// A colour in the form that the program chose: terminals may draw "31" and "38;5;1" differently.
class Color {
 public:
  enum class Kind : uint8_t { kDefault, kBasic, kIndexed, kRgb };

  constexpr Color() = default;
  // `value` is 0-15, 0-255 or 0xRRGGBB.
  constexpr Color(Kind kind, uint32_t value) : bits_(static_cast<uint32_t>(kind) << 24 | value) {}

  Kind kind() const { return static_cast<Kind>(bits_ >> 24); }
  uint32_t value() const { return bits_ & 0xffffff; }
  bool operator==(const Color&) const = default;

 private:
  uint32_t bits_ = 0;
};

enum class Underline : uint16_t { kNone, kSingle, kDouble, kCurly, kDotted, kDashed };

struct Style {
  enum Attribute : uint16_t {
    kBold = 1 << 0,
    kFaint = 1 << 1,
    kItalic = 1 << 2,
    kBlink = 1 << 3,
    kRapidBlink = 1 << 4,
    kInverse = 1 << 5,
    kConcealed = 1 << 6,
    kStruck = 1 << 7,
    kOverline = 1 << 8,
  };

  // As two words, which the compiler can keep in registers while it compares a run of cells with one style.
  bool operator==(const Style& other) const { return std::bit_cast<Words>(*this) == std::bit_cast<Words>(other); }

  Color foreground;
  Color background;
  Color underline_color;
  uint16_t attributes = 0;
  Underline underline = Underline::kNone;

 private:
  struct Words {
    uint64_t low, high;
    bool operator==(const Words&) const = default;
  };
};
static_assert(std::has_unique_object_representations_v<Style>, "styles are compared as bytes");

// Applies the parameters of ESC [ ... m, one after the other.
void ApplyEachSgrParameter(const ControlSequence& sequence, Style& style);

// The same. Inline, for most such sequences are a reset or one colour of the 256, which need not be read parameter by
// parameter: ESC [ m, ESC [ 0 m, ESC [ 38 ; 5 ; N m and ESC [ 48 ; 5 ; N m.
inline void ApplySgr(const ControlSequence& sequence, Style& style) {
  constexpr int kExtendedForeground = 38;
  constexpr int kExtendedBackground = 48;
  constexpr int kIndexedForm = 5;
  const int code = sequence.values[0];
  if (sequence.size == 1 && code <= 0) {
    style = {};
  } else if (sequence.size == 3 && sequence.after_colon == 0 && sequence.values[1] == kIndexedForm &&
             (code == kExtendedForeground || code == kExtendedBackground)) {
    (code == kExtendedForeground ? style.foreground : style.background) = {Color::Kind::kIndexed,
                                                                           sequence.Get(2) & 0xffu};
  } else {
    ApplyEachSgrParameter(sequence, style);
  }
}

inline constexpr size_t kMaxSgrBytes = 96;

// Writes the sequence that turns `from` into the different style `to`, at most kMaxSgrBytes. Returns its end; it may
// have written over the two bytes after it.
char* WriteSgr(const Style& from, const Style& to, char* out);

}  // namespace orvane::terminal
