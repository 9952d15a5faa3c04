/*
 * Decides whether a sync leaves a path out, by testing the path's leading parts from the top
 * folder down. For each part the last matching pattern wins, and the first part left out settles
 * the matter, so "!build/keep" can't bring back what lies under an ignored "build".
 */
#include "remote/sync/ignore.h"

#include <span>

#include "base/path.h"

namespace orvane::remote {
namespace {

using Segments = std::span<const std::string_view>;

// One pass for each segment of the pattern: trying every split of every "**" would take exponential time.
bool matches(std::string_view pattern, Segments path) {
  // reached[n] tells whether the pattern so far can match the first n segments. Without a leading
  // "/" all start true, so "*.pyc" may begin at any depth.
  std::vector<bool> reached(path.size() + 1, !pattern.starts_with('/'));  // by the number of segments taken
  reached[0] = true;
  for (const std::string_view glob : Split(TrimPrefix(pattern, "/"), "/")) {
    if (glob == "**") {
      std::fill(std::find(reached.begin(), reached.end(), true), reached.end(), true);
      continue;
    }
    // Runs downwards because each entry needs its neighbour's value from before this glob.
    for (size_t taken = path.size(); taken > 0; --taken) {
      reached[taken] = reached[taken - 1] && MatchGlob(glob, path[taken - 1]);
    }
    reached[0] = false;
  }
  return reached.back();
}

bool ignoredExact(const Strings& patterns, Segments path) {
  bool ignored = false;
  for (const std::string& written : patterns) {
    const std::string_view pattern = TrimSuffix(TrimPrefix(Trim(written), "!"), "/");
    if (!pattern.empty() && pattern != "/" && matches(pattern, path)) ignored = !Trim(written).starts_with('!');
  }
  return ignored;
}

}  // namespace

Strings DefaultIgnore() {
  return {"node_modules", ".venv", "venv",   "__pycache__", "target",    "dist",
          "build",        ".next", ".turbo", ".cache",      ".DS_Store", "*.pyc"};
}

bool Ignored(const Strings& patterns, std::string_view relative_path) {
  const std::string clean = CleanPath(relative_path);
  if (clean == ".") return false;
  const auto segments = Split(clean, "/");
  for (size_t count = 1; count <= segments.size(); ++count) {
    if (ignoredExact(patterns, Segments(segments).first(count))) return true;
  }
  return false;
}

}  // namespace orvane::remote
