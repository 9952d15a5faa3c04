/*
 * Builds text by plain concatenation, with column widths measured in characters rather than bytes.
 */
#include "tools/wording.h"

namespace orvane::tools {

std::string Mention(std::string_view prefix, std::string_view text, std::string_view suffix) {
  return text.empty() ? "" : fmt::format("{}{}{}", prefix, text, suffix);
}

std::string Table(const std::vector<Strings>& rows) {
  // The first row sets the number of columns: there must be one, and no later row may be longer.
  std::vector<size_t> widths(rows.front().size());
  for (const Strings& row : rows) {
    for (size_t column = 0; column < row.size(); ++column)
      widths[column] = std::max(widths[column], RuneCount(row[column]) + 2);
  }
  std::string text;
  for (const Strings& row : rows) {
    // The last cell gets no padding, so lines end without blanks.
    for (size_t column = 0; column + 1 < row.size(); ++column) {
      text.append(row[column]).append(widths[column] - RuneCount(row[column]), ' ');
    }
    text += row.back() + "\n";
  }
  return text;
}

}  // namespace orvane::tools
