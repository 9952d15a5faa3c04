// The main and the alternate screen, the scrollback and the cursor, with the operations that a terminal performs on
// them. It knows nothing of escape sequences. Positions count from 0; any position or count may be asked for and is
// kept within the screen. Owned by the emulator; not thread-safe.
#pragma once

#include <bitset>
#include <string_view>

#include "terminal/charsets.h"
#include "terminal/grid.h"
#include "terminal/renderer.h"
#include "terminal/row.h"
#include "terminal/scrollback.h"

namespace orvane::terminal {

class Screen {
 public:
  // A larger terminal is modelled at this size.
  static constexpr int kMaxWidth = 2000;
  static constexpr int kMaxHeight = 1000;

  enum class Extent { kToEnd, kToStart, kAll };

  Screen(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int cursor_row() const { return row_; }
  int cursor_column() const { return std::min(column_, width_ - 1); }
  bool alternate() const { return alternate_; }
  const Row& row(int row) const { return (alternate_ ? alternate_buffer_ : main_buffer_).grid[row]; }
  const Scrollback& scrollback() const { return scrollback_; }
  Scrollback& scrollback() { return scrollback_; }
  Pen& pen() { return pen_; }
  Charsets& charsets() { return charsets_; }

  // Text. A character of width 0 combines with the one before the cursor.
  void Print(std::string_view ascii);
  void Print(char32_t character, int width);

  // The cursor. In origin mode MoveTo counts rows from the top of the scroll region.
  void MoveTo(int row, int column);
  void MoveToColumn(int column);
  void MoveBy(int rows, int columns);
  void Index();
  void ReverseIndex();
  void SaveCursor();
  void RestoreCursor();

  // Tab stops. A negative count moves backwards.
  void Tab(int count);
  void SetTabStop(bool on) { tab_stops_[cursor_column()] = on; }
  void ClearTabStops() { tab_stops_.reset(); }

  // Editing. What is blanked takes the pen's background.
  void EraseInLine(Extent extent);
  void EraseInDisplay(Extent extent);
  void EraseScrollback();
  void EraseCharacters(int count);
  void InsertCharacters(int count);
  void DeleteCharacters(int count);
  void InsertLines(int count);
  void DeleteLines(int count);
  void ScrollUp(int count) { grid().ScrollUp(top_, bottom_ + 1, count, background()); }
  void ScrollDown(int count) { grid().ScrollDown(top_, bottom_ + 1, count, background()); }

  // Settings.
  void SetScrollRegion(int top, int bottom);
  void SetOriginMode(bool on);
  void SetAutoWrap(bool on) { auto_wrap_ = on; }
  void SetInsertMode(bool on) { insert_mode_ = on; }
  // The alternate screen is blank each time it is entered.
  void SetAlternate(bool on);
  // Resets the pen and the settings; the text and the cursor stay.
  void SoftReset();

  // Lines are cut, not wrapped again. Rows go from below the cursor first, then from the top into the scrollback.
  void Resize(int width, int height);

 private:
  // Origin mode and auto-wrap are not saved: a snapshot sets them between a save and a restore.
  struct SavedCursor {
    int row = 0;
    int column = 0;
    Style style;
    Charsets charsets;
  };

  struct Buffer {
    Grid grid;
    SavedCursor saved;
  };

  Buffer& buffer() { return alternate_ ? alternate_buffer_ : main_buffer_; }
  Grid& grid() { return buffer().grid; }
  Color background() const { return pen_.style.background; }
  bool inScrollRegion() const { return row_ >= top_ && row_ <= bottom_; }
  void cancelWrap() { column_ = cursor_column(); }
  void wrap();
  Row& rowForText(int width) {
    if (insert_mode_) InsertCharacters(width);
    return grid()[row_];
  }
  void keepInScrollback(int row) { scrollback_.Push(renderer_.Render(main_buffer_.grid[row], width_)); }
  void resizeBuffer(Buffer& resized, int width, int height);

  int width_;
  int height_;
  Buffer main_buffer_;
  Buffer alternate_buffer_;
  bool alternate_ = false;
  Scrollback scrollback_;
  Renderer renderer_;

  int row_ = 0;
  int column_ = 0;  // `width_` after the last column was written: the next character wraps
  Pen pen_;
  Charsets charsets_;

  int top_ = 0;  // the scroll region, both inclusive
  int bottom_;
  std::bitset<kMaxWidth> tab_stops_;
  bool origin_mode_ = false;
  bool auto_wrap_ = true;
  bool insert_mode_ = false;
};

// Inline, for it runs for every piece of text that the program prints.
inline void Screen::Print(std::string_view ascii) {
  while (!ascii.empty()) {
    if (column_ == width_ && auto_wrap_) wrap();
    cancelWrap();
    const int length = static_cast<int>(std::min<size_t>(ascii.size(), width_ - column_));
    rowForText(length).Write(column_, {ascii.data(), static_cast<size_t>(length)}, pen_);
    column_ += length;
    ascii.remove_prefix(length);
  }
}

}  // namespace orvane::terminal
