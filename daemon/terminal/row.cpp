/*
 * Edits one row's cells in place and keeps the rules that drawing relies on. An edit first blanks
 * a wide character that its edges would cut (split) and turns a gap after the last cell into
 * blanks (extendTo); only then are cells moved, cut off or overwritten. Run starts are kept exact
 * or given up through forgetRuns. Marks and links sit in side tables that are compacted when they
 * reach a limit, and cells hold only places in them.
 */
#include "terminal/row.h"

#include <utf8proc.h>

#include <algorithm>

namespace orvane::terminal {
namespace {

// Overwritten cells leave their entries behind in the row's tables. This drops those and renumbers the rest.
template <typename Entry>
void dropUnused(std::vector<Entry>& table, std::span<Cell> cells, uint16_t Cell::*place) {
  std::vector<Entry> kept;
  // Indexed by old place, with 0 for one not met yet. Cells that share an entry go on sharing it:
  // places 3, 3 and 5 become 1, 1 and 2.
  std::vector<uint16_t> new_places(table.size() + 1);
  for (Cell& cell : cells) {
    if (cell.*place == 0) continue;
    uint16_t& new_place = new_places[cell.*place];
    if (new_place == 0) {
      kept.push_back(std::move(table[cell.*place - 1]));
      new_place = kept.size();
    }
    cell.*place = new_place;
  }
  table = std::move(kept);
}

}  // namespace

void Row::Write(int column, char32_t character, int width, const Pen& pen) {
  // Comes before claim: placeOf may compact the links by going through the used cells, and claim
  // can add cells beyond the old end that still hold places from erased text.
  const uint16_t link = pen.link ? placeOf(pen.link) : 0;
  const std::span<Cell> cells = claim(column, column + width, pen.style);
  is_ascii_ = false;
  // At width 1 both ends are the same cell, so the character has to be written last.
  cells.back() = {.style = pen.style, .character = Cell::kContinuation, .link = link};
  cells.front() = {.style = pen.style, .character = character, .link = link};
}

void Row::Combine(int column, char32_t mark) {
  if (column >= size_) return;
  is_ascii_ = false;
  Cell& cell = cells_[cells_[column].character == Cell::kContinuation ? column - 1 : column];
  if (cell.marks == 0) {
    std::vector<std::string>& table = tables().marks;
    // A cell has at most one entry, so dropping the unused ones at least halves the table.
    if (table.size() >= 2 * cells_.size()) dropUnused(table, used(), &Cell::marks);
    table.emplace_back();
    cell.marks = table.size();
  }
  utf8proc_uint8_t bytes[4];
  const size_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(mark), bytes);
  std::string& marks = tables_->marks[cell.marks - 1];
  if (marks.size() + length <= kMaxMarkBytes) marks.append(bytes, bytes + length);
}

void Row::Erase(int first, int end, Color background) {
  const Cell blank = Cell::Blank(background);
  if (first < end) std::ranges::fill(claim(first, end, blank.style), blank);
}

void Row::EraseFrom(int column, Color background) {
  split(column);
  // The blanks up to `column` show the old fill, so they become cells before it changes: with 3
  // cells, erasing from 5 in another colour stores columns 3 and 4.
  if (background != fill_) extendTo(column);
  size_ = std::min(size_, column);
  fill_ = background;
  if (column == 0) run_starts_.clear();
  while (!run_starts_.empty() && run_starts_.back() >= size_) run_starts_.pop_back();
  if (column == 0) {
    is_ascii_ = true;
    runs_known_ = true;
    if (tables_) {
      tables_->marks.clear();
      tables_->links.clear();
    }
  }
}

void Row::Insert(int column, int count, int width, Color background) {
  count = std::min(count, width - column);
  // Cuts off what the shift would push past the right edge.
  EraseFrom(width - count, fill_);
  split(column);
  extendTo(column);
  extendTo(size_ + count);
  std::shift_right(used().begin() + column, used().end(), count);
  std::ranges::fill(used().subspan(column, count), Cell::Blank(background));
  forgetRuns();
}

void Row::Delete(int column, int count, int width, Color background) {
  const int end = std::min(column + count, width);
  split(column);
  split(end);
  // Blanks that come in at the right take the new fill, so with another background the old one is
  // first stored up to the edge.
  extendTo(background == fill_ ? end : width);
  std::shift_left(used().begin() + column, used().end(), end - column);
  size_ -= end - column;
  fill_ = background;
  forgetRuns();
}

void Row::Resize(int old_width, int width) {
  if (width < old_width) EraseFrom(width, fill_);
  if (width > old_width) EraseFrom(old_width, {});
}

void Row::extendTo(int end) {
  if (end <= size_) return;
  reserve(end);
  const Cell blank = Cell::Blank(fill_);
  startRun(size_, blank.style);
  std::fill(cells_.begin() + size_, cells_.begin() + end, blank);
  size_ = end;
}

// Blanks the wide character, if any, that lies on both sides of the boundary before `column`.
void Row::split(int column) {
  if (column >= size_ || cells_[column].character != Cell::kContinuation) return;
  cells_[column - 1] = cells_[column] = Cell::Blank(cells_[column].style.background);
  forgetRuns();
}

// Writing over the end of the row keeps its runs before `first`; writing inside it would cut one in two.
void Row::openAt(int first, int end) {
  if (first > size_) return extendTo(first);
  split(first);
  split(end);
  if (end < size_) forgetRuns();
  while (!run_starts_.empty() && run_starts_.back() >= first) run_starts_.pop_back();
}

Row::Tables& Row::tables() {
  if (!tables_) tables_ = std::make_unique<Tables>();
  return *tables_;
}

uint16_t Row::placeOf(const Link& link) {
  std::vector<Link>& links = tables().links;
  if (!links.empty() && *links.back() == *link) return links.size();
  const auto fits = [&] {
    size_t bytes = link->size();
    // Counting the string objects too bounds the number of short links, not just their text.
    for (const Link& held : links) bytes += sizeof(std::string) + held->size();
    return bytes <= kMaxLinkBytes;
  };
  if (!fits()) {
    dropUnused(links, used(), &Cell::link);
    if (!fits()) return 0;
  }
  links.push_back(link);
  return links.size();
}

}  // namespace orvane::terminal
