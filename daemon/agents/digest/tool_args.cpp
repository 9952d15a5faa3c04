/*
 * Reduces the JSON arguments of a tool call to one short description and to the files that the
 * call edits. ParseToolArgs decodes the whole object, or falls back on salvage, which picks out
 * single members. The accessors then merge the different keys that can hold the same thing, and
 * both Short and EditedFiles put a patch ahead of the other arguments.
 */
#include "agents/digest/tool_args.h"

#include "agents/digest/text.h"
#include "base/regex.h"

namespace orvane::agents {
namespace {

constexpr size_t kShortRunes = 120;

Strings patchFiles(std::string_view patch) {
  static const Regex file_line(R"((?m)^\*\*\* (?:Update|Add|Delete) File: (.+?)\s*$)");
  Strings files;
  for (const Regex::Match& match : file_line.FindAll(patch)) files.emplace_back(match[1]);
  return files;
}

// Names the first file and counts the others, as in a.c +2 files for a patch of three.
std::string describePatch(std::string_view patch, const std::string& cwd) {
  const Strings files = patchFiles(patch);
  if (files.empty()) return "";
  return RelTo(cwd, files[0]) + (files.size() > 1 ? fmt::format(" +{} files", files.size() - 1) : "");
}

// Finds finished string members by pattern, whatever surrounds them. From
// {"command":"ls","path":"/a the command survives, and the path, which lacks its closing quote,
// does not.
ToolArgs salvage(std::string_view raw) {
  static const Regex member(
      R"re("(?:command|cmd|CommandLine|file_path|path|TargetFile|AbsolutePath|target_file|pattern|query|url|)re"
      R"re(description)"\s*:\s*"(?:[^"\\]|\\.)*")re");
  std::vector<std::string_view> members;
  for (const Regex::Match& match : member.FindAll(raw)) {
    // The pattern also accepts escapes that JSON forbids, such as \q. Members are tested one by
    // one, as a bad one would spoil the joined object.
    if (json::Valid(fmt::format("{{{}}}", match[0]))) members.push_back(match[0]);
  }
  return json::DecodeLoosely<ToolArgs>("{" + Join(members, ",") + "}");
}

}  // namespace

// patch has no key here, so decoding leaves it empty, and code that holds a patch must set it.
void ToolArgs::Fields(json::Fields& field) {
  field("command", command_value);
  field("cmd", cmd);
  field("CommandLine", command_line);
  field("file_path", file_path);
  field("notebook_path", notebook_path);
  field("TargetFile", agy_target);
  field("AbsolutePath", agy_absolute);
  field("target_file", target_file);
  field("path", path);
  field("pattern", pattern);
  field("query", query);
  field("url", url);
  field("target_directory", target_directory);
  field("description", description);
  field("skill", skill);
  field("prompt", prompt);
}

Strings ToolArgs::argv() const {
  Strings words;
  for (const json::Value& word : command_value.AsArray()) {
    // One word that is not a string discards the whole list, and command then tries the other
    // forms.
    if (!word.is_string()) return {};
    words.push_back(word.AsString());
  }
  return words;
}

std::string ToolArgs::command() const {
  const Strings words = argv();
  if (words.empty()) return FirstNonEmpty({command_value.AsString(), cmd, command_line});
  // For the words bash, -lc and a script, the script alone is shown.
  const bool wraps_script = words.size() > 2 && IsOneOf(words[1], {"-lc", "-c"});
  return wraps_script ? words.back() : Join(words, " ");
}

std::string ToolArgs::file() const {
  return FirstNonEmpty({file_path, notebook_path, agy_target, agy_absolute, target_file, path});
}

// The first value that is not empty wins, so a search with both a path and a pattern shows the
// path. Spaces are collapsed before the cut, which puts a script of several lines on one.
std::string ToolArgs::Short(const std::string& cwd) const {
  const std::string text = patch.empty() ? FirstNonEmpty({command(), RelTo(cwd, file()), pattern, query, url,
                                                          target_directory, description, skill, prompt})
                                         : describePatch(patch, cwd);
  return CapRunes(CollapseSpaces(text), kShortRunes);
}

Strings ToolArgs::EditedFiles(std::string_view tool) const {
  if (!patch.empty()) return patchFiles(patch);
  const std::string name = ToLower(tool);
  if (Contains(name, "todo") || file().empty()) return {};
  for (const std::string_view verb : {"edit", "write", "replace", "patch", "create"}) {
    if (Contains(name, verb)) return {file()};
  }
  return {};
}

ToolArgs ParseToolArgs(std::string_view raw) {
  // Anything but an object gives empty arguments and is not salvaged.
  if (!TrimLeft(raw).starts_with('{')) return {};
  auto args = json::TryDecode<ToolArgs>(raw);
  return args ? std::move(*args) : salvage(raw);
}

}  // namespace orvane::agents
