// The four character sets G0 to G3, each ASCII or DEC line drawing, and which of them is in use. A plain value.
#pragma once

#include <array>
#include <string_view>

namespace orvane::terminal {

class Charsets {
 public:
  // `name` is the final byte of ESC ( ... and its like.
  void Designate(int set, char name) { line_drawing_[set] = name == '0'; }
  void Use(int set) { in_use_ = set; }

  bool DrawsLines() const { return line_drawing_[in_use_]; }

  // What a printable ASCII character shows while lines are drawn.
  static char32_t LineDrawing(char ascii) {
    static constexpr std::u32string_view kGlyphs = U"◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·";
    return ascii >= '`' ? kGlyphs[ascii - '`'] : ascii;
  }

 private:
  std::array<bool, 4> line_drawing_{};
  int in_use_ = 0;
};

}  // namespace orvane::terminal
