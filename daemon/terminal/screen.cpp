/*
 * Applies terminal operations to the grid of the current screen and keeps the cursor, the scroll
 * region and the settings that steer them. While a wrap is pending, `column_` stands one past the
 * last column; printing with auto-wrap turns that into a new line, and many other operations
 * cancel it first. A wrap goes through Index, which scrolls on the region's bottom row and first
 * hands the top row to the scrollback if it leaves the main screen.
 */
#include "terminal/screen.h"

#include <algorithm>

namespace orvane::terminal {
namespace {

constexpr int kTabColumns = 8;

}  // namespace

Screen::Screen(int width, int height)
    : width_(std::clamp(width, 1, kMaxWidth)),
      height_(std::clamp(height, 1, kMaxHeight)),
      main_buffer_{Grid(height_)},
      alternate_buffer_{Grid(height_)},
      bottom_(height_ - 1) {
  for (int column = 0; column < kMaxWidth; column += kTabColumns) tab_stops_[column] = true;
}

void Screen::Print(char32_t character, int width) {
  if (width == 0) {
    if (column_ > 0) grid()[row_].Combine(column_ - 1, character);
    return;
  }
  if (width > width_) return;
  if (column_ + width > width_) {
    if (auto_wrap_) {
      // On 10 columns a wide character does not fit at column 9, so that column is blanked and the
      // character moves to the next line. With a wrap already pending no column is left to blank.
      EraseInLine(Extent::kToEnd);
      wrap();
    } else {
      cancelWrap();
      // Without auto-wrap a narrow character replaces the last one, while a wide one is dropped.
      if (width > 1) return;
    }
  }
  rowForText(width).Write(column_, character, width, pen_);
  column_ += width;
}

void Screen::wrap() {
  column_ = 0;
  Index();
}

void Screen::MoveTo(int row, int column) {
  row_ = origin_mode_ ? std::clamp(top_ + row, top_, bottom_) : std::clamp(row, 0, height_ - 1);
  MoveToColumn(column);
}

void Screen::MoveToColumn(int column) { column_ = std::clamp(column, 0, width_ - 1); }

// The cursor may enter the scroll region, but stops at its far edge.
void Screen::MoveBy(int rows, int columns) {
  // With region rows 5 to 10 of 24, moving down 20 stops at 10 from row 2, but at 23 from row 12.
  row_ = std::clamp(row_ + rows, row_ >= top_ ? top_ : 0, row_ <= bottom_ ? bottom_ : height_ - 1);
  MoveToColumn(cursor_column() + columns);
}

void Screen::Index() {
  cancelWrap();
  if (row_ == bottom_) {
    // Only rows that leave the top of the main screen are history. The row is rendered before the
    // scroll discards it.
    if (top_ == 0 && !alternate_) keepInScrollback(0);
    ScrollUp(1);
  } else if (row_ < height_ - 1) {
    ++row_;
  }
}

void Screen::ReverseIndex() {
  cancelWrap();
  if (row_ == top_) {
    ScrollDown(1);
  } else if (row_ > 0) {
    --row_;
  }
}

void Screen::SaveCursor() { buffer().saved = {row_, cursor_column(), pen_.style, charsets_}; }

void Screen::RestoreCursor() {
  const SavedCursor& saved = buffer().saved;
  // Saved rows count from the top of the screen, while MoveTo adds `top_` in origin mode.
  MoveTo(origin_mode_ ? saved.row - top_ : saved.row, saved.column);
  pen_.style = saved.style;
  charsets_ = saved.charsets;
}

void Screen::Tab(int count) {
  if (column_ == width_) return;
  while (count > 0 && column_ < width_ - 1) count -= tab_stops_[++column_];
  while (count < 0 && column_ > 0) count += tab_stops_[--column_];
}

// While a wrap is pending the cursor counts as beyond the last character, which erasing to the end therefore spares.
void Screen::EraseInLine(Extent extent) {
  if (extent == Extent::kToStart) return grid()[row_].Erase(0, cursor_column() + 1, background());
  grid()[row_].EraseFrom(extent == Extent::kToEnd ? column_ : 0, background());
}

void Screen::EraseInDisplay(Extent extent) {
  EraseInLine(extent);
  if (extent != Extent::kToEnd) grid().Erase(0, row_, background());
  if (extent != Extent::kToStart) grid().Erase(row_ + 1, height_, background());
}

void Screen::EraseScrollback() {
  if (!alternate_) scrollback_.Clear();
}

void Screen::EraseCharacters(int count) {
  cancelWrap();
  grid()[row_].Erase(column_, std::min(column_ + count, width_), background());
}

void Screen::InsertCharacters(int count) {
  cancelWrap();
  grid()[row_].Insert(column_, count, width_, background());
}

void Screen::DeleteCharacters(int count) {
  cancelWrap();
  grid()[row_].Delete(column_, count, width_, background());
}

void Screen::InsertLines(int count) {
  if (!inScrollRegion()) return cancelWrap();
  // Scrolling from the cursor's row down leaves the region's rows above it alone.
  grid().ScrollDown(row_, bottom_ + 1, count, background());
  column_ = 0;
}

void Screen::DeleteLines(int count) {
  if (!inScrollRegion()) return cancelWrap();
  grid().ScrollUp(row_, bottom_ + 1, count, background());
  column_ = 0;
}

void Screen::SetScrollRegion(int top, int bottom) {
  bottom = std::min(bottom, height_ - 1);
  // A region needs at least two rows; for less, the old region and the cursor stay.
  if (top < 0 || top >= bottom) return;
  top_ = top;
  bottom_ = bottom;
  MoveTo(0, 0);
}

void Screen::SetOriginMode(bool on) {
  origin_mode_ = on;
  MoveTo(0, 0);
}

void Screen::SetAlternate(bool on) {
  if (on == alternate_) return;
  alternate_ = on;
  // Only the grid is replaced, on entering and on leaving; the alternate screen's saved cursor
  // stays.
  alternate_buffer_.grid = Grid(height_);
  if (on) grid().Erase(0, height_, background());
}

void Screen::SoftReset() {
  pen_ = {};
  charsets_ = {};
  buffer().saved = {};
  top_ = 0;
  bottom_ = height_ - 1;
  origin_mode_ = false;
  auto_wrap_ = true;
  insert_mode_ = false;
}

void Screen::Resize(int width, int height) {
  width = std::clamp(width, 1, kMaxWidth);
  height = std::clamp(height, 1, kMaxHeight);
  if (width == width_ && height == height_) return;
  // Both calls read the old size and cursor row, so those change only afterwards.
  resizeBuffer(main_buffer_, width, height);
  resizeBuffer(alternate_buffer_, width, height);
  // At the same width a pending wrap survives. Widened from 10 to 12, column 10 becomes an
  // ordinary one.
  if (width != width_) column_ = std::min(column_, width - 1);
  row_ = std::min(row_, height - 1);
  width_ = width;
  height_ = height;
  top_ = 0;
  bottom_ = height - 1;
}

void Screen::resizeBuffer(Buffer& resized, int width, int height) {
  const int cursor_row = &resized == &buffer() ? row_ : std::min(resized.saved.row, height_ - 1);
  // Rows below the cursor go first, so the top loses only what the cursor's row still needs: from
  // 4 rows to 2 with the cursor on row 3, that is 2.
  const int lost_rows = std::max(cursor_row + 1 - height, 0);
  if (&resized == &main_buffer_) {
    for (int row = 0; row < lost_rows; ++row) keepInScrollback(row);
  }
  resized.grid.Resize(lost_rows, height, width_, width);
  resized.saved.row = std::max(resized.saved.row - lost_rows, 0);
}

}  // namespace orvane::terminal
