/*
 * Reads and edits environments held as lists of entries, and finds programs on disk. LookupEnv and
 * DeduplicateEnv keep to the same rule, that a name's last entry wins. ExecutablePath asks the
 * kernel's link first and falls back on LookPath, which accepts a file when isProgram does.
 */
#include "base/env.h"

#include <unistd.h>

#include <unordered_map>

#include "base/files.h"

namespace orvane {
namespace {

bool isProgram(const Path& path) { return Stat(path).value_or(FileInfo{}).is_executable(); }

}  // namespace

Env CurrentEnv() {
  Env env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

std::string GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

std::optional<std::string> LookupEnv(const Env& env, std::string_view name) {
  // An entry without '=' is passed over, even when its whole text equals the name.
  for (auto entry = env.rbegin(); entry != env.rend(); ++entry) {
    if (const auto [key, value, found] = Cut(*entry, "="); found && key == name) return std::string(value);
  }
  return std::nullopt;
}

Env WithoutEnv(Env env, const std::function<bool(std::string_view name)>& drop) {
  std::erase_if(env, [&](const std::string& entry) { return drop(EnvName(entry)); });
  return env;
}

Env DeduplicateEnv(const Env& env) {
  std::unordered_map<std::string_view, const std::string*> last;
  // Later entries overwrite earlier ones, so `last` ends with the final entry of each name;
  // comparing addresses then picks just that one. A=1, B=2, A=3 becomes B=2, A=3.
  for (const std::string& entry : env) last[EnvName(entry)] = &entry;
  Env unique;
  for (const std::string& entry : env) {
    if (last[EnvName(entry)] == &entry) unique.push_back(entry);
  }
  return unique;
}

Path HomeDir() {
  const std::string home = GetEnv("HOME");
  if (home.empty()) throw Error("$HOME is not defined");
  return home;
}

const Path& ExecutablePath() {
  static const Path path = [] {
    const auto target = ReadLink("/proc/self/exe");
    // Without /proc, as in an empty chroot, the name that started us is all there is.
    if (!target) return AbsolutePath(LookPath(program_invocation_name).value_or(program_invocation_name));
    // Linux adds this ending to the link once the running file has been unlinked or replaced.
    return Path(TrimSuffix(target->native(), " (deleted)"));
  }();
  return path;
}

std::optional<Path> LookPath(std::string_view name, std::string_view search_path) {
  // A name with a slash skips the search and comes back as given, not made absolute.
  if (Contains(name, "/")) return isProgram(name) ? std::optional<Path>(name) : std::nullopt;
  if (search_path.empty()) return std::nullopt;
  for (const std::string_view folder : Split(search_path, ":")) {
    if (const Path candidate = JoinPath(folder, name); isProgram(candidate)) return AbsolutePath(candidate);
  }
  return std::nullopt;
}

Error ProgramNotFound(std::string_view name) { return Error(ErrProgramNotFound).Wrap("exec: {}", Quote(name)); }

}  // namespace orvane
