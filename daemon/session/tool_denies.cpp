/*
 * Collects the deny rules for orvane's MCP tools from a project's own .claude settings, each
 * prefixed with the name of its file. ProjectToolDenies chooses which files count, and
 * orvaneDenies parses them behind a cache that all calls share. A root that is the home folder
 * yields nothing.
 */
#include "session/tool_denies.h"

#include "base/env.h"
#include "base/json.h"
#include "session/file_cache.h"

namespace orvane::session {
namespace {

constexpr size_t kMaxSettingsBytes = MiB;

struct ProjectSettings {
  struct Permissions {
    Strings deny;
    void Fields(json::Fields& field) { field("deny", deny); }
  } permissions;
  void Fields(json::Fields& field) { field("permissions", permissions); }
};

Strings orvaneDenies(const Path& path) {
  const auto settings = json::TryDecode<ProjectSettings>(TryReadFile(path, kMaxSettingsBytes).value_or(""));
  if (!settings) return {};
  Strings rules;
  for (const std::string& written : settings->permissions.deny) {
    const std::string_view rule = Trim(written);
    // The trailing underscores end the server's name: "mcp__orvane__x" matches, "mcp__orvane2__x"
    // does not.
    if (rule == "mcp__orvane" || rule.starts_with("mcp__orvane__")) rules.emplace_back(rule);
  }
  return rules;
}

}  // namespace

Strings ProjectToolDenies(const Path& root) {
  // Never destroyed, so it stays usable while the process exits.
  static auto& cache = *new FileCache<Strings>;
  const auto project = RealPath(root);
  const Path home = RealPath(GetEnv("HOME")).value_or(GetEnv("HOME"));
  if (!project || *project == home) return {};

  Strings denies;
  for (const char* name : {".claude/settings.json", ".claude/settings.local.json"}) {
    // Links are resolved first, so a settings file that leads out of the project or into the home
    // .claude is skipped below.
    const Path file = RealPath(*project / name).value_or(*project / name);
    const bool users_own = !home.empty() && IsWithin(home / ".claude", file);
    if (!IsWithin(*project, file) || users_own) continue;
    for (const std::string& rule : cache.Get(file, orvaneDenies)) denies.push_back(fmt::format("{}: {}", name, rule));
  }
  return denies;
}

}  // namespace orvane::session
