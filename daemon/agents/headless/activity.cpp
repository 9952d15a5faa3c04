/*
 * Turns a tool call into one short line that tells what an agent is doing. The tool's name is
 * looked up in a table that gives a label and the argument worth showing; names outside it are
 * read as MCP tools or shown with their first usable argument. Each label is brought to one line
 * and cut to a fixed length at the end.
 */
#include "agents/headless/activity.h"

#include <span>

#include "base/collections.h"

namespace orvane::agents {
namespace {

constexpr size_t kPathElementsShown = 3;

using Names = std::vector<std::string_view>;

// From inside the run's worktree when it lies in one, else its last elements.
std::string shortPath(std::string_view path) {
  // The last worktree element counts, and base() points just after it, so "/home/u/wt/src/a.c"
  // gives "src/a.c". A path that ends at the worktree itself has nothing after it and is shortened
  // like any other: "/a/b/c/d.c" gives "…/b/c/d.c".
  const Names elements = Split(path, "/");
  const auto worktree = std::find_if(elements.rbegin(), elements.rend(),
                                     [](std::string_view name) { return name == "wt" || name.starts_with("wt-p"); });
  if (worktree != elements.rend() && worktree != elements.rbegin()) {
    return Join(std::span(worktree.base(), elements.end()), "/");
  }
  if (elements.size() <= kPathElementsShown) return std::string(path);
  return "…/" + Join(std::span(elements).last(kPathElementsShown), "/");
}

std::string withoutScheme(std::string_view url) {
  return std::string(TrimPrefix(TrimPrefix(url, "https://"), "http://"));
}

struct ToolKind {
  Names names;  // in lower case
  std::string label;
  // In order of preference. A kind without keys shows its label alone.
  Names keys;  // of the telling argument
  // Null shows the argument as it is.
  std::string (*shorten)(std::string_view) = nullptr;
};

const std::vector<ToolKind>& toolKinds() {
  static const Names file_keys = {"file_path", "filePath", "target_file", "path"};
  static const std::vector<ToolKind> kinds = {
      {{"ls", "glob", "list", "list_dir"}, "List ", {"pattern", "target_directory", "relative_workspace_path", "path"}},
      {{"bash", "shell", "exec_command", "run_terminal_command"}, "Bash: ", {"command", "cmd"}},
      {{"grep", "search"}, "Grep ", {"pattern", "query"}},
      {{"read", "view", "read_file"}, "Read ", file_keys, shortPath},
      {{"edit", "multiedit", "apply_patch", "str_replace", "search_replace"}, "Edit ", file_keys, shortPath},
      {{"write", "write_file", "create_file"}, "Write ", file_keys, shortPath},
      {{"fetch", "webfetch", "web_fetch"}, "WebFetch: ", {"url"}, withoutScheme},
      {{"websearch", "web_search"}, "WebSearch: ", {"query", "search_term"}},
      {{"todowrite", "todo_write"}, "Updating the plan"},
      {{"structuredoutput"}, "Writing the answer (schema)"},
  };
  return kinds;
}

// The first of those arguments that is a text and not blank.
std::string firstString(const ToolInput& input, const Names& keys) {
  for (const std::string_view key : keys) {
    // An argument that is missing, blank or not a text yields to the next key.
    auto text = json::DecodeLoosely<std::string>(ValueOr(input, key).text);
    if (!IsBlank(text)) return text;
  }
  return "";
}

std::string fullLabel(const std::string& name, const ToolInput& input) {
  // Agents spell the same tool differently, so "Bash" and "bash" share an entry.
  const std::string lower = ToLower(name);
  if (const ToolKind* kind = FindIf(toolKinds(), [&](const ToolKind& kind) { return Has(kind.names, lower); })) {
    const std::string value = firstString(input, kind->keys);
    return kind->label + (kind->shorten ? kind->shorten(value) : value);
  }
  // "mcp__files__read" becomes "files.read". TrimPrefix leaves other names unchanged, so the
  // prefix is tested as well, or "a__b" would pass for a server and its tool.
  if (const auto [server, tool, found] = Cut(TrimPrefix(name, "mcp__"), "__"); found && name.starts_with("mcp__")) {
    return fmt::format("{}.{}", server, tool);
  }
  Names keys;
  // For an unknown tool no key is preferred, and the first usable text in the input's own order is
  // shown.
  for (const auto& [key, value] : input) keys.push_back(key);
  const std::string value = firstString(input, keys);
  return value.empty() ? name : name + ": " + value;
}

}  // namespace

std::string ToolLabel(const std::string& name, const ToolInput& input) { return ClipLabel(fullLabel(name, input)); }

std::string ClipLabel(std::string_view text) {
  // Spaces are collapsed before counting, so a command of many lines is measured as the one line
  // shown.
  const std::string line = CollapseSpaces(text);
  // One rune fewer leaves room for the ellipsis.
  return RuneCount(line) <= kActivityMaxRunes ? line : EllipsizeRunes(line, kActivityMaxRunes - 1);
}

}  // namespace orvane::agents
