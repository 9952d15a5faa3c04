// One row of a screen. It stores cells only as far as they were written, and never keeps half of a wide character.
// Owned by its grid; not thread-safe. Columns count from 0 and callers keep them within the screen's width.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/style.h"

namespace orvane::terminal {

// A hyperlink's "<parameters>;<URI>", shared by the rows that show it.
using Link = std::shared_ptr<const std::string>;

// What new text is written with.
struct Pen {
  Style style;
  Link link;
};

struct Cell {
  // The right half of a wide character.
  static constexpr char32_t kContinuation = 0;

  static Cell Blank(Color background) { return {.style = {.background = background}}; }

  Style style;
  char32_t character = ' ';
  // Places in the row's own tables, from 1; 0 for none.
  uint16_t marks = 0;
  uint16_t link = 0;
};

class Row {
 public:
  // Combining marks and links beyond these are dropped; the text stays.
  static constexpr size_t kMaxMarkBytes = 32;
  static constexpr size_t kMaxLinkBytes = 32 << 10;

  std::span<const Cell> cells() const { return {cells_.data(), static_cast<size_t>(size_)}; }
  // The background of the blank cells after `cells()`.
  Color fill() const { return fill_; }
  bool has_links() const { return tables_ && !tables_->links.empty(); }
  // Whether each cell holds printable ASCII without a combining mark, so that the text of a cell is its character.
  bool is_ascii() const { return is_ascii_; }
  // Whether `run_starts()` holds: in a row written from left to right, with nothing written over or moved since it
  // was erased from its start, every cell but those at these columns has the style of the cell before it.
  bool runs_known() const { return runs_known_; }
  std::span<const uint16_t> run_starts() const { return run_starts_; }
  std::string_view MarksOf(const Cell& cell) const { return tables_->marks[cell.marks - 1]; }
  std::string_view LinkOf(const Cell& cell) const { return *tables_->links[cell.link - 1]; }

  void Write(int column, std::string_view ascii, const Pen& pen);
  void Write(int column, char32_t character, int width, const Pen& pen);
  // Adds a combining mark to the character that covers `column`.
  void Combine(int column, char32_t mark);

  void Erase(int first, int end, Color background);
  void EraseFrom(int column, Color background);
  // Shift the rest of a row of `width` columns to the right or to the left.
  void Insert(int column, int count, int width, Color background);
  void Delete(int column, int count, int width, Color background);
  void Resize(int old_width, int width);

 private:
  std::span<Cell> used() { return {cells_.data(), static_cast<size_t>(size_)}; }
  void reserve(int size);
  void extendTo(int end);
  void split(int column);
  // Before cells from `column` on take `style`: they begin a run when the cell before has another.
  void startRun(int column, const Style& style);
  void forgetRuns() {
    runs_known_ = false;
    run_starts_.clear();
  }
  void openAt(int first, int end);
  std::span<Cell> claim(int first, int end, const Style& style);
  uint16_t placeOf(const Link& link);

  std::vector<Cell> cells_;  // only the first `size_` count, so that erasing and writing again touches each cell once
  int size_ = 0;
  Color fill_;
  bool is_ascii_ = true;  // false from the first other character until the row is erased from its start
  bool runs_known_ = true;
  std::vector<uint16_t> run_starts_;  // ascending, each below `size_`
  // Few rows hold combining marks or links, so their tables are made when the first is written.
  struct Tables {
    std::vector<std::string> marks;
    std::vector<Link> links;
  };
  Tables& tables();
  std::unique_ptr<Tables> tables_;
};

// Inline, for these run for every piece of text that the program prints. Text is written as three words a cell: the
// style's two and one that holds the character with its places.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Style) == 16 && offsetof(Cell, character) == 16 && offsetof(Cell, marks) == 20 &&
              offsetof(Cell, link) == 22 && sizeof(Cell) == 24);

inline void Row::startRun(int column, const Style& style) {
  if (runs_known_ && column > 0 && cells_[column - 1].style != style) run_starts_.push_back(column);
}

inline void Row::reserve(int size) {
  if (static_cast<size_t>(size) > cells_.size()) [[unlikely]]
    cells_.resize(size);
}

// The cells from `first` to `end`, all of which the caller must overwrite with `style`. Text mostly goes on at the
// end of a row, so that case is kept short, and inline in each caller.
[[gnu::always_inline]] inline std::span<Cell> Row::claim(int first, int end, const Style& style) {
  if (first != size_) openAt(first, end);
  startRun(first, style);
  reserve(end);
  size_ = std::max(size_, end);
  return used().subspan(first, end - first);
}

inline void Row::Write(int column, std::string_view ascii, const Pen& pen) {
  const uint16_t link = pen.link ? placeOf(pen.link) : 0;
  std::byte* cell =
      reinterpret_cast<std::byte*>(claim(column, column + static_cast<int>(ascii.size()), pen.style).data());
  uint64_t style[2];
  std::memcpy(style, &pen.style, sizeof style);
  const uint64_t places = uint64_t{link} << 48;
#pragma GCC unroll 4
  for (const unsigned char character : ascii) {
    const uint64_t rest = places | character;
    std::memcpy(cell, style, sizeof style);
    std::memcpy(cell + sizeof style, &rest, sizeof rest);
    cell += sizeof(Cell);
  }
}

}  // namespace orvane::terminal
