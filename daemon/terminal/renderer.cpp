#include "terminal/renderer.h"

#include <utf8proc.h>

#include <algorithm>

namespace orvane::terminal {
namespace {

constexpr std::string_view kLinkStart = "\x1b]8;";
constexpr std::string_view kLinkEnd = "\x1b]8;;\a";
constexpr size_t kLinkFramingBytes = kLinkStart.size() + 1 + kLinkEnd.size();
constexpr size_t kMaxCellBytes = kMaxSgrBytes + kLinkFramingBytes + 4 + Row::kMaxMarkBytes;

bool isBlank(const Cell& cell) {
  return cell.character == ' ' && cell.marks == 0 && cell.link == 0 && cell.style == Style{};
}

bool isAscii(const Cell& cell) { return cell.character >= ' ' && cell.character < 0x80 && cell.marks == 0; }

char* write(std::string_view text, char* out) { return std::copy(text.begin(), text.end(), out); }

char* writeCharacter(const Row& row, const Cell& cell, char* out) {
  if (cell.character == Cell::kContinuation) return out;
  out += utf8proc_encode_char(static_cast<utf8proc_int32_t>(cell.character), reinterpret_cast<utf8proc_uint8_t*>(out));
  return cell.marks ? write(row.MarksOf(cell), out) : out;
}

// Writes the text of cells that share one link, or have none, and keeps `style` up to date. In a row of ASCII alone
// no cell needs to be looked at for more than its style.
template <bool kAsciiRow>
char* writeRuns(const Row& row, std::span<const Cell> cells, Style& style, char* out) {
  for (auto cell = cells.begin(); cell != cells.end();) {
    const Style run = cell->style;
    if (run != style) out = WriteSgr(style, cell->style, out);
    style = run;
    for (; cell != cells.end() && cell->style == run && (kAsciiRow || isAscii(*cell)); ++cell)
      *out++ = static_cast<char>(cell->character);
    if (cell != cells.end() && cell->style == run) out = writeCharacter(row, *cell++, out);
  }
  return out;
}

// A row of ASCII that was written from left to right says where its style changes, so only those cells are compared.
char* writeKnownRuns(std::span<const uint16_t> starts, std::span<const Cell> cells, Style& style, char* out) {
  Style current = style;
  for (size_t run = 0, at = 0; at < cells.size(); ++run) {
    const size_t end = run < starts.size() ? std::min<size_t>(starts[run], cells.size()) : cells.size();
    if (cells[at].style != current) out = WriteSgr(current, cells[at].style, out);
    current = cells[at].style;
#pragma GCC unroll 4
    for (; at < end; ++at) *out++ = static_cast<char>(cells[at].character);
  }
  style = current;
  return out;
}

char* writeCells(const Row& row, std::span<const Cell> cells, Style& style, char* out) {
  if (!row.is_ascii()) return writeRuns<false>(row, cells, style, out);
  // A blank filled in after the row's cells is not one of them.
  if (row.runs_known() && cells.data() == row.cells().data())
    return writeKnownRuns(row.run_starts(), cells, style, out);
  return writeRuns<true>(row, cells, style, out);
}

char* writeLinkedCells(const Row& row, std::span<const Cell> cells, Style& style, char* out) {
  // A link is written again for each piece that it was cut into, so the row's own limit does not bound the output.
  size_t link_bytes = 0;
  while (!cells.empty()) {
    // Links that read the same are one, however often they were opened, so a redrawn row is written as before.
    const Cell& first = cells.front();
    const auto end = std::ranges::find_if(cells, [&](const Cell& cell) {
      return cell.link != first.link && (!cell.link || !first.link || row.LinkOf(cell) != row.LinkOf(first));
    });
    const std::string_view link = first.link ? row.LinkOf(first) : "";
    link_bytes += link.size();
    const bool linked = !link.empty() && link_bytes <= Row::kMaxLinkBytes;
    if (linked) out = write("\a", write(link, write(kLinkStart, out)));
    out = writeCells(row, {cells.begin(), end}, style, out);
    if (linked) out = write(kLinkEnd, out);
    cells = {end, cells.end()};
  }
  return out;
}

}  // namespace

std::string_view Renderer::Render(const Row& row, int width) {
  std::span<const Cell> cells = row.cells();
  const size_t filled = row.fill() == Color{} ? 0 : width - cells.size();
  while (filled == 0 && !cells.empty() && isBlank(cells.back())) cells = cells.first(cells.size() - 1);

  const size_t room = (cells.size() + 2) * kMaxCellBytes + filled + (row.has_links() ? Row::kMaxLinkBytes : 0);
  if (buffer_.size() < room) buffer_.resize(room);

  Style style;
  char* out = buffer_.data();
  out = row.has_links() ? writeLinkedCells(row, cells, style, out) : writeCells(row, cells, style, out);
  if (filled > 0) {
    const Cell blank = Cell::Blank(row.fill());
    out = std::fill_n(writeCells(row, {&blank, 1}, style, out), filled - 1, ' ');
  }
  if (style != Style{}) out = WriteSgr(style, {}, out);
  return {buffer_.data(), out};
}

}  // namespace orvane::terminal
