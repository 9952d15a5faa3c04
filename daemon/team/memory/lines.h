// A memory file as lines and facts. Pure functions, which take any of LF, CR LF and CR as the end of a line.
#pragma once

#include <set>

#include "base/text.h"

namespace orvane::team {

// How much of MEMORY.md an agent is given.
inline constexpr size_t kMaxMemoryIndexLines = 60;

std::string NormalizeNewlines(std::string_view text);

// With line feeds only, and none at its end.
std::string WithoutFinalNewlines(std::string_view text);

// The last line needs no line feed. An empty text has none.
Strings RawLines(std::string_view text);
inline size_t CountRawLines(std::string_view text) { return RawLines(text).size(); }

// Tells, line by line, which ones are neither blank nor part of an HTML comment.
class CommentFilter {
 public:
  bool IsSignificant(std::string_view line);

 private:
  bool in_comment_ = false;
};

// Those lines, trimmed.
Strings SignificantLines(std::string_view text);

// As multisets, so a line that only moved is in neither list.
struct LineDiff {
  Strings added, removed;
};
LineDiff DiffMemoryLines(const Strings& previous, const Strings& current);

// What identifies a fact whatever its bullet, date, case and spacing. Empty for a line that is no fact.
std::string FactKey(std::string_view line);

using FactKeys = std::set<std::string>;
FactKeys MemoryFacts(std::string_view text);

// The keys of `keys` that `others` lacks.
Strings FactsNotIn(const FactKeys& keys, const FactKeys& others);

struct Pruned {
  std::string kept;  // the text as it was given, when nothing was pruned
  Strings lines;
};

// Takes out the lines that state a blocked fact.
Pruned PruneContent(std::string_view text, const FactKeys& blocked);

}  // namespace orvane::team
