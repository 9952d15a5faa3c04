#include "base/path.h"

#include <fnmatch.h>

#include "base/text.h"

namespace orvane {

Path CleanPath(const Path& path) {
  const bool rooted = path.native().starts_with('/');
  std::vector<std::string_view> kept;
  for (const std::string_view element : Split(path.native(), "/")) {
    if (element.empty() || element == ".") continue;
    if (element == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (element != ".." || !rooted) {
      kept.push_back(element);
    }
  }
  if (rooted) return "/" + Join(kept, "/");
  return kept.empty() ? "." : Join(kept, "/");
}

Path JoinPath(const Path& head, const Path& tail) {
  if (head.empty()) return tail.empty() ? Path() : CleanPath(tail);
  return CleanPath(head.native() + "/" + tail.native());
}

Path AbsolutePath(const Path& path) {
  return path.is_absolute() ? CleanPath(path) : JoinPath(std::filesystem::current_path(), path);
}

std::string BaseName(const Path& path) {
  if (path.empty()) return ".";
  const std::string_view trimmed = TrimRight(path.native(), "/");
  return trimmed.empty() ? "/" : std::string(trimmed.substr(trimmed.rfind('/') + 1));
}

Path DirName(const Path& path) { return CleanPath(path.native().substr(0, path.native().rfind('/') + 1)); }

std::optional<Path> RelativePath(const Path& base, const Path& target) {
  const Path way = CleanPath(target).lexically_relative(CleanPath(base));
  if (way.empty()) return std::nullopt;
  return CleanPath(way);
}

bool IsWithin(const Path& directory, const Path& path) {
  const auto way = RelativePath(directory, path);
  return way && *way->begin() != "..";
}

bool MatchGlob(std::string_view pattern, std::string_view name) {
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_PATHNAME) == 0;
}

}  // namespace orvane
