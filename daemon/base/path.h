// Paths as texts: nothing here but AbsolutePath looks at the system.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using Path = std::filesystem::path;

// The shortest equal path: no "." or empty elements, ".." resolved, no final slash. "" gives ".".
Path CleanPath(const Path& path);

// `tail` under `head`, cleaned. Unlike Path's operator/, an absolute `tail` does not replace `head`.
Path JoinPath(const Path& head, const Path& tail);

// Cleaned, and under the working directory when relative.
Path AbsolutePath(const Path& path);

// The last element, final slashes aside: "a/b/" gives "b", "" gives ".".
std::string BaseName(const Path& path);

// All but the last element, cleaned: "b" gives ".".
Path DirName(const Path& path);

// The way from `base` to `target`; nothing when only one of them is absolute.
std::optional<Path> RelativePath(const Path& base, const Path& target);

// Whether `path` is `directory` or lies below it.
bool IsWithin(const Path& directory, const Path& path);

// Shell patterns: "*", "?" and "[a-z]", none of which matches "/"; a backslash escapes.
bool MatchGlob(std::string_view pattern, std::string_view name);

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Path> : fmt::formatter<std::string_view> {
  auto format(const orvane::Path& path, fmt::format_context& out) const {
    return formatter<std::string_view>::format(path.native(), out);
  }
};
