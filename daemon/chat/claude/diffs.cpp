#include "chat/claude/diffs.h"

#include "chat/tool_content.h"

namespace orvane::chat::claude {
namespace {

using Lines = std::vector<std::string_view>;

// Nothing when the hunks of a unified diff do not fit `before`.
std::optional<std::string> applyHunks(std::string_view before, const json::Array& hunks) {
  if (hunks.empty()) return std::nullopt;
  const Lines old_lines = Split(before, "\n");
  Lines new_lines;
  size_t at = 0;
  for (const json::Value& hunk : hunks) {
    const size_t start = std::max<int64_t>(hunk["oldStart"].AsInt(), 1) - 1;
    if (start < at || start > old_lines.size()) return std::nullopt;
    while (at < start) new_lines.push_back(old_lines[at++]);
    for (const json::Value& entry : hunk["lines"].AsArray()) {
      const std::string_view line = entry.AsString();
      if (line.starts_with('\\')) continue;
      if (line.empty() || !Contains(" +-", line.substr(0, 1))) return std::nullopt;
      if (line[0] != '+' && (at == old_lines.size() || old_lines[at++] != line.substr(1))) return std::nullopt;
      if (line[0] != '-') new_lines.push_back(line.substr(1));
    }
  }
  new_lines.insert(new_lines.end(), old_lines.begin() + at, old_lines.end());
  return Join(new_lines, "\n");
}

// The context lines of a hunk and those marked with `sign`.
std::string hunkSide(const json::Value& hunk, char sign) {
  Lines lines;
  for (const json::Value& entry : hunk["lines"].AsArray()) {
    const std::string_view line = entry.AsString();
    if (line.starts_with(' ') || line.starts_with(sign)) lines.push_back(line.substr(1));
  }
  return Join(lines, "\n");
}

// `text` with every `from` replaced by `to`, or only its start where it grows beyond what a log keeps of it: a record
// that replaces each of a million bytes with a million would otherwise cost a terabyte. `from` is not empty.
std::string replaceAllAsKept(std::string_view text, std::string_view from, std::string_view to) {
  constexpr size_t kKeptBytes = kToolOutputCapBytes + 4;  // enough to cut it where CapOutput does
  std::string out;
  for (size_t at = 0; out.size() <= kKeptBytes;) {
    const size_t found = text.find(from, at);
    out.append(text.substr(at, found == text.npos ? text.npos : found - at));
    if (found == text.npos) return out;
    out.append(to.substr(0, kKeptBytes + 1));
    at = found + from.size();
  }
  out.resize(kKeptBytes + 1);  // longer than it may be to be shown whole, and right as far as it is kept
  return out;
}

std::optional<std::string> applyEdit(std::string before, const json::Value& input, const json::Value& details) {
  const bool is_recorded = details["oldString"].is_string() && details["newString"].is_string();
  const std::string& from = (is_recorded ? details["oldString"] : input["old_string"]).AsString();
  const std::string& to = (is_recorded ? details["newString"] : input["new_string"]).AsString();
  if (from.empty() || !Contains(before, from)) return std::nullopt;
  if (input["replace_all"].AsBool() || details["replaceAll"].AsBool()) return replaceAllAsKept(before, from, to);
  return before.replace(before.find(from), from.size(), to);
}

std::optional<std::string> textAfter(const ToolUse& use, const json::Value& details) {
  if (use.name == "Write") {
    const json::Value& content = details["content"].is_string() ? details["content"] : use.input["content"];
    return content.is_string() ? std::optional(content.AsString()) : std::nullopt;
  }
  if (!details["originalFile"].is_string()) return std::nullopt;
  const std::string& before = details["originalFile"].AsString();
  auto after = use.name == "Edit" ? applyEdit(before, use.input, details) : std::nullopt;
  return after ? after : applyHunks(before, details["structuredPatch"].AsArray());
}

}  // namespace

std::vector<ToolContent> IntendedDiffs(const ToolUse& use) {
  std::vector<ToolContent> diffs;
  const std::string& path = use.input["file_path"].AsString();
  const auto addEdit = [&](const json::Value& edit) {
    diffs.push_back(DiffContent(path, edit["old_string"].AsString(), edit["new_string"].AsString()));
  };
  if (use.name == "Edit" && use.input.is_object()) addEdit(use.input);
  if (use.name == "MultiEdit") std::ranges::for_each(use.input["edits"].AsArray(), addEdit);
  if (use.name == "Write" && use.input["content"].is_string()) {
    diffs.push_back(DiffContent(path, "", use.input["content"].AsString()));
  }
  return diffs;
}

std::vector<ToolContent> AppliedDiffs(const ToolUse& use, const json::Value& details) {
  if (!details.is_object()) return {};
  const std::string path = FirstNonEmpty({details["filePath"].AsString(), use.input["file_path"].AsString()});
  const std::string& before = details["originalFile"].AsString();
  const json::Array& hunks = details["structuredPatch"].AsArray();
  if (const auto after = textAfter(use, details)) {
    const bool fits = std::max(before.size(), after->size()) <= kToolOutputCapBytes;
    if (fits || hunks.empty()) return {DiffContent(path, before, *after)};
  }
  std::vector<ToolContent> diffs;
  for (const json::Value& hunk : hunks) diffs.push_back(DiffContent(path, hunkSide(hunk, '-'), hunkSide(hunk, '+')));
  return diffs;
}

}  // namespace orvane::chat::claude
