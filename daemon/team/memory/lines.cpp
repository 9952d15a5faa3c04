#include "team/memory/lines.h"

#include <map>

#include "base/regex.h"

namespace orvane::team {
namespace {

// What is left of `lines` once each of `others` has cancelled one that equals it.
Strings without(const Strings& lines, const Strings& others) {
  std::map<std::string_view, int> unmatched;
  for (const std::string& line : others) ++unmatched[line];
  Strings left;
  for (const std::string& line : lines) {
    if (--unmatched[line] < 0) left.push_back(line);
  }
  return left;
}

std::string_view stripLeadingDate(std::string_view fact) {
  static const Regex date(R"(^(?:\[\d{4}-\d\d-\d\d\]|\d{4}-\d\d-\d\d(?:$|[ \t:-]))[-–—: \t]*)");
  const auto found = date.Find(fact);
  return found ? fact.substr(found->front().size()) : fact;
}

}  // namespace

std::string NormalizeNewlines(std::string_view text) { return ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n"); }

std::string WithoutFinalNewlines(std::string_view text) { return NormalizeNewlines(TrimRight(text, "\r\n")); }

Strings RawLines(std::string_view text) {
  const std::string normal = NormalizeNewlines(text);
  const std::string_view body = TrimSuffix(normal, "\n");
  if (body.empty()) return {};
  const auto lines = Split(body, "\n");
  return {lines.begin(), lines.end()};
}

bool CommentFilter::IsSignificant(std::string_view line) {
  line = Trim(line);
  if (!in_comment_ && !line.starts_with("<!--")) return !line.empty();
  in_comment_ = !Contains(in_comment_ ? line : TrimPrefix(line, "<!--"), "-->");
  return false;
}

Strings SignificantLines(std::string_view text) {
  Strings lines;
  CommentFilter filter;
  for (const std::string& line : RawLines(text)) {
    if (filter.IsSignificant(line)) lines.push_back(Trimmed(line));
  }
  return lines;
}

LineDiff DiffMemoryLines(const Strings& previous, const Strings& current) {
  return {without(current, previous), without(previous, current)};
}

std::string FactKey(std::string_view line) {
  line = Trim(line);
  if (line.starts_with('#') || line.starts_with("<!--") || line.starts_with("-->")) return "";
  if (IsOneOf(line.substr(0, 2), {"- ", "* ", "+ "})) line = Trim(line.substr(2));
  return CollapseSpaces(ToLower(stripLeadingDate(line)));
}

FactKeys MemoryFacts(std::string_view text) {
  FactKeys keys;
  for (const std::string& line : SignificantLines(text)) keys.insert(FactKey(line));
  keys.erase("");
  return keys;
}

Strings FactsNotIn(const FactKeys& keys, const FactKeys& others) {
  Strings missing;
  std::ranges::set_difference(keys, others, std::back_inserter(missing));
  return missing;
}

Pruned PruneContent(std::string_view text, const FactKeys& blocked) {
  Strings kept, pruned;
  CommentFilter filter;
  for (const std::string& line : RawLines(text)) {
    if (filter.IsSignificant(line) && blocked.contains(FactKey(line))) {
      pruned.push_back(Trimmed(line));
    } else {
      kept.push_back(line);
    }
  }
  if (pruned.empty()) return {.kept = std::string(text)};
  std::string rest = Join(kept, "\n");
  if (!rest.empty() && (text.ends_with('\n') || text.ends_with('\r'))) rest += '\n';
  return {std::move(rest), std::move(pruned)};
}

}  // namespace orvane::team
