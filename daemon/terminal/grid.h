// The rows of one screen, top to bottom. Scrolling reorders their numbers, so no cell is moved or allocated for it.
// Owned by the screen; not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "terminal/row.h"

namespace orvane::terminal {

class Grid {
 public:
  explicit Grid(int height) : rows_(height), order_(height) { std::iota(order_.begin(), order_.end(), 0); }

  Row& operator[](int row) { return rows_[order_[row]]; }
  const Row& operator[](int row) const { return rows_[order_[row]]; }

  // These act on the rows from `first` up to, but not including, `end`.
  void Erase(int first, int end, Color background) {
    for (int row = first; row < end; ++row) (*this)[row].EraseFrom(0, background);
  }

  void ScrollUp(int first, int end, int count, Color background) {
    count = std::min(count, end - first);
    Erase(first, first + count, background);
    // Output scrolls a line at a time, which moving the numbers up does faster than a general rotation.
    if (count == 1) {
      const uint16_t top = order_[first];
      std::copy(order_.begin() + first + 1, order_.begin() + end, order_.begin() + first);
      order_[end - 1] = top;
    } else {
      std::rotate(order_.begin() + first, order_.begin() + first + count, order_.begin() + end);
    }
  }

  void ScrollDown(int first, int end, int count, Color background) {
    count = std::min(count, end - first);
    Erase(end - count, end, background);
    std::rotate(order_.begin() + first, order_.begin() + end - count, order_.begin() + end);
  }

  // Keeps the rows from `first` on, as far as they fit, and adds blank ones below.
  void Resize(int first, int height, int old_width, int width) {
    Grid resized(height);
    for (int row = 0; row < std::min(height, static_cast<int>(rows_.size()) - first); ++row) {
      resized[row] = std::move((*this)[first + row]);
      resized[row].Resize(old_width, width);
    }
    *this = std::move(resized);
  }

 private:
  std::vector<Row> rows_;
  std::vector<uint16_t> order_;
};

}  // namespace orvane::terminal
